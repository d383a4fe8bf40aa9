#pragma once
// A conduit for unit tests: the carriers' conduit operations over a real MuxChannel on a
// queue of its own, whose frames are recorded instead of written to a descriptor, and a phone
// side that feeds frames in by hand (each feed handled when it returns).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxFrame.h"
#include "app/transport/ChannelConduit.h"
#include "app/transport/MuxTransportState.h"

namespace velmora::sockstest {

class FakeConduit : public ChannelConduit<FakeConduit> {
 public:
  static std::shared_ptr<FakeConduit> create(MuxChannelType type = MuxChannelType::tcp);

  // While false the opens give nothing, as a carrier that is not ready.
  std::atomic<bool> ready{true};
  MuxTransportState state() const {
    return ready ? MuxTransportState::ready() : MuxTransportState::idle();
  }

  // The phone's side: frames into the channel, on its queue; returns once handled.
  void feed(const Bytes& frames);
  // Every frame the channel has written so far.
  std::vector<MuxFrame> frames() const;
  // Waits until `pred(frames())` holds; false after `limit`.
  bool waitForFrames(const std::function<bool(const std::vector<MuxFrame>&)>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // The n-th frame of `type` (waiting for it), or nothing after the limit.
  std::optional<MuxFrame> waitForFrame(MuxFrameType type, std::size_t nth = 0) const;
  std::size_t count(MuxFrameType type) const;
  // Lets queued work of the carrier run.
  void settle() {
    queue_->sync([] {});
  }
  std::size_t openStreams() {
    return queue_->sync([this] { return channel_->streamCount(); });
  }

 private:
  explicit FakeConduit(MuxChannelType type);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<MuxFrame> frames_;
};

}  // namespace velmora::sockstest
