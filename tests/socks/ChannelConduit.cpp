/*
 * Puts each stream operation onto the conduit's serial queue, the one place where the channel is
 * touched. Opens block the caller and hand back a stream or null; sends, resets and credit are
 * posted and return at once. Work posted after an open therefore finds the stream already made in
 * the channel.
 */
#include "tests/socks/ChannelConduit.h"

namespace velmora::sockstest {

ChannelConduit::ChannelConduit(std::string label, MuxChannelType type)
    : queue_(SerialQueue::create(std::move(label), SerialQueue::Kind::dedicated)),
      channel_(MuxChannel::create(type, MuxChannel::defaultLocalReceiveWindow)) {}

// Work that finds the conduit gone is dropped without a word, so an operation whose caller waits
// for a completion cannot go through here.
template <class F>
void ChannelConduit::withChannel(F&& fn) {
  queue_->async([weakSelf = weak_from_this(), fn = std::forward<F>(fn)]() mutable {
    if (auto self = weakSelf.lock()) fn(*self->channel_);
  });
}

std::shared_ptr<MuxStream> ChannelConduit::openStream(const MuxEndpoint& destination) {
  return openStreamConfigured(destination, nullptr);
}

std::shared_ptr<MuxStream> ChannelConduit::openStreamConfigured(const MuxEndpoint& destination,
                                                                Configure configure) {
  return queue_->sync([&]() -> std::shared_ptr<MuxStream> {
    if (!canOpen()) return nullptr;
    auto stream = channel_->openStream(destination);
    // Runs in the same queue turn as the open, so handlers are in place before other queued work
    // can reach the stream. It is skipped when the open was refused.
    if (configure) configure(stream);
    return stream;
  });
}

void ChannelConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) {
  withChannel([stream, bytes = std::move(bytes)](MuxChannel& c) mutable {
    c.send(stream, std::move(bytes));
  });
}

void ChannelConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                          MuxCompletion completion) {
  queue_->async([weakSelf = weak_from_this(), stream, bytes = std::move(bytes),
                 completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    // The bytes are lost with the conduit, but the completion still runs, so a sender waiting for
    // it before its next step does not hang.
    if (!self) {
      if (completion) completion();
      return;
    }
    self->channel_->send(stream, std::move(bytes), std::move(completion));
  });
}

void ChannelConduit::sendFin(const std::shared_ptr<MuxStream>& stream) {
  withChannel([stream](MuxChannel& c) { c.sendFinWhenDrained(stream); });
}

void ChannelConduit::reset(const std::shared_ptr<MuxStream>& stream) {
  withChannel([stream](MuxChannel& c) { c.reset(stream); });
}

void ChannelConduit::returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
  withChannel([stream, bytes](MuxChannel& c) { c.returnCredit(stream, bytes); });
}

}  // namespace velmora::sockstest
