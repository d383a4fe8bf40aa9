#pragma once
// The stream-conduit operations of a channel transport: the queue hop to its current
// MuxChannel, shared by MuxClient and MuxFDClient (Self), which keep the carrying.
//
// Owner: Self. Queue: the one Self hands in, which owns channel_. Opens run synchronously
// there and only while Self's state() is ready; the other operations are queued in call
// order, in batches (one hop to the queue outstanding, carrying every operation queued by
// the time it runs), and hold Self weakly. Without a channel they do nothing, and a
// completion runs at once. A half-close or reset reaches only a stream the current channel
// holds: a stream of an earlier connection would otherwise end the stream that now has its ID.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "app/mux/BatchInbox.h"
#include "app/mux/MuxChannel.h"
#include "app/mux/MuxStreamConduit.h"
#include "app/transport/MuxTransportState.h"
#include "platform/SerialQueue.h"

namespace velmora {

template <class Self>
class ChannelConduit : public MuxStreamConduit, public std::enable_shared_from_this<Self> {
 public:
  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) final {
    return openStreamConfigured(destination, {});
  }

  std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                  Configure configure) final {
    return queue_->sync([&]() -> std::shared_ptr<MuxStream> {
      const auto& self = static_cast<const Self&>(*this);
      if (self.state().kind != MuxTransportState::Kind::ready || !channel_) return nullptr;
      auto stream = channel_->openStream(destination);
      if (configure) configure(stream);
      return stream;
    });
  }

  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) final {
    withChannel([stream, bytes = std::move(bytes)](MuxChannel& channel) mutable {
      channel.send(stream, std::move(bytes));
    });
  }

  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes, MuxCompletion completion) final {
    queueOperation([stream, bytes = std::move(bytes),
                    completion = std::move(completion)](MuxChannel* channel) mutable {
      if (channel) {
        channel->send(stream, std::move(bytes), std::move(completion));
      } else if (completion) {
        completion();
      }
    });
  }

  void sendFin(const std::shared_ptr<MuxStream>& stream) final {
    withChannel([stream](MuxChannel& channel) {
      if (holds(channel, stream)) channel.sendFinWhenDrained(stream);
    });
  }

  void reset(const std::shared_ptr<MuxStream>& stream) final {
    withChannel([stream](MuxChannel& channel) {
      if (holds(channel, stream)) channel.reset(stream);
    });
  }

  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) final {
    withChannel([stream, bytes](MuxChannel& channel) { channel.returnCredit(stream, bytes); });
  }

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
  // Queue only.
  const std::shared_ptr<MuxChannel>& channel() const { return channel_; }

 protected:
  explicit ChannelConduit(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

  // Queue only: lets the channel go between connections. Its streams close first (their
  // callbacks may still reach this carrier, which no longer holds the channel), then it
  // writes nothing more.
  void dropChannel() {
    if (!channel_) return;
    const auto channel = std::move(channel_);
    channel_.reset();
    channel->closeAllStreams();
    channel->setSendBytes({});
  }

  const std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<MuxChannel> channel_;  // queue_ only; null between connections

 private:
  // Runs on the queue with the current channel, or nullptr without one.
  using Operation = std::function<void(MuxChannel*)>;

  static bool holds(const MuxChannel& channel, const std::shared_ptr<MuxStream>& stream) {
    return stream && channel.stream(stream->streamID()) == stream;
  }

  template <class F>
  void withChannel(F&& fn) {
    queueOperation([fn = std::forward<F>(fn)](MuxChannel* channel) mutable {
      if (channel) fn(*channel);
    });
  }

  void queueOperation(Operation op) {
    if (!operations_->push(std::move(op))) return;
    queue_->async([weak = this->weak_from_this(), operations = operations_] {
      auto batch = operations->take();
      auto self = weak.lock();
      for (auto& op : batch) {
        // An operation's callbacks may let the channel go; the next one sees that.
        const auto channel = self ? self->channel_ : nullptr;
        op(channel.get());
      }
    });
  }

  const std::shared_ptr<BatchInbox<Operation>> operations_ =
      std::make_shared<BatchInbox<Operation>>();
};

}  // namespace velmora
