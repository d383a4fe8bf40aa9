/*
 * Runs a real MuxChannel and keeps the frames it sends, so a test can act as the phone. Frames fed
 * in are handled on the conduit's queue, and what the channel sends in answer is decoded, stored
 * under a mutex and announced to waiting threads.
 */
#include "tests/socks/FakeConduit.h"

namespace velmora::sockstest {

std::shared_ptr<FakeConduit> FakeConduit::create(MuxChannelType type) {
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<FakeConduit>(new FakeConduit(type));
}

FakeConduit::FakeConduit(MuxChannelType type)
    : ChannelConduit(SerialQueue::create("test.fake-conduit", SerialQueue::Kind::dedicated)) {
  channel_ = MuxChannel::create(type, MuxChannel::defaultLocalReceiveWindow);
  channel_->setSendBytes([this](Bytes bytes, MuxCompletion written) {
    auto decoded = MuxFrame::decode(bytes);
    if (decoded.ok() && *decoded) {
      std::lock_guard lock(mutex_);
      frames_.push_back((*decoded)->frame);
    }
    changed_.notify_all();
    // Reports the write as done at once, so the channel never sees a slow carrier.
    if (written) written();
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
  // The predicate runs with the mutex held, so it must work on the vector it is given; calling
  // `frames` or `count` from it would lock the same mutex again.
  return changed_.wait_for(lock, limit, [&] { return pred(frames_); });
}

std::optional<MuxFrame> FakeConduit::waitForFrame(MuxFrameType type, std::size_t nth) const {
  std::optional<MuxFrame> found;
  waitForFrames([&](const std::vector<MuxFrame>& frames) {
    std::size_t seen = 0;
    for (const auto& f : frames) {
      if (f.type != type) continue;
      // `nth` counts from zero: 1 gives the second frame of the type.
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
