#include "tests/socks/FakeConduit.h"

namespace velmora::sockstest {

std::shared_ptr<FakeConduit> FakeConduit::create(MuxChannelType type) {
  return std::shared_ptr<FakeConduit>(new FakeConduit(type));
}

FakeConduit::FakeConduit(MuxChannelType type)
    : queue_(SerialQueue::create("test.fake-conduit", SerialQueue::Kind::dedicated)),
      channel_(MuxChannel::create(type, MuxChannel::defaultLocalReceiveWindow)) {
  channel_->setSendBytes([this](Bytes bytes, MuxCompletion written) {
    auto decoded = MuxFrame::decode(bytes);
    if (decoded.ok() && *decoded) {
      std::lock_guard lock(mutex_);
      frames_.push_back((*decoded)->frame);
    }
    changed_.notify_all();
    if (written) written();
  });
}

std::shared_ptr<MuxStream> FakeConduit::openStream(const MuxEndpoint& destination) {
  return openStreamConfigured(destination, nullptr);
}

std::shared_ptr<MuxStream> FakeConduit::openStreamConfigured(const MuxEndpoint& destination,
                                                             Configure configure) {
  return queue_->sync([&]() -> std::shared_ptr<MuxStream> {
    if (!ready) return nullptr;
    auto stream = channel_->openStream(destination);
    if (configure) configure(stream);
    return stream;
  });
}

void FakeConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) {
  send(stream, std::move(bytes), nullptr);
}

void FakeConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                       MuxCompletion completion) {
  queue_->async([weakSelf = weak_from_this(), stream, bytes = std::move(bytes),
                 completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    if (!self) {
      if (completion) completion();
      return;
    }
    self->channel_->send(stream, std::move(bytes), std::move(completion));
  });
}

void FakeConduit::sendFin(const std::shared_ptr<MuxStream>& stream) {
  queue_->async([weakSelf = weak_from_this(), stream] {
    if (auto self = weakSelf.lock()) self->channel_->sendFinWhenDrained(stream);
  });
}

void FakeConduit::reset(const std::shared_ptr<MuxStream>& stream) {
  queue_->async([weakSelf = weak_from_this(), stream] {
    if (auto self = weakSelf.lock()) self->channel_->reset(stream);
  });
}

void FakeConduit::returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
  queue_->async([weakSelf = weak_from_this(), stream, bytes] {
    if (auto self = weakSelf.lock()) self->channel_->returnCredit(stream, bytes);
  });
}

void FakeConduit::feed(const Bytes& frames) {
  queue_->sync([&] { channel_->feed(frames); });
}

std::vector<MuxFrame> FakeConduit::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool FakeConduit::waitForFrames(const std::function<bool(const std::vector<MuxFrame>&)>& pred,
                                std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return pred(frames_); });
}

std::optional<MuxFrame> FakeConduit::waitForFrame(MuxFrameType type, std::size_t nth) const {
  std::optional<MuxFrame> found;
  waitForFrames([&](const std::vector<MuxFrame>& frames) {
    std::size_t seen = 0;
    for (const auto& f : frames) {
      if (f.type != type) continue;
      if (seen++ == nth) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::size_t FakeConduit::count(MuxFrameType type) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& f : frames_) n += f.type == type ? 1 : 0;
  return n;
}

}  // namespace velmora::sockstest
