#pragma once
// A conduit for unit tests: a real MuxChannel on a queue of its own whose frames are recorded
// instead of written to a pipe, and a phone side that feeds frames in by hand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxFrame.h"
#include "app/mux/MuxStreamConduit.h"
#include "platform/SerialQueue.h"

namespace velmora::sockstest {

class FakeConduit : public MuxStreamConduit, public std::enable_shared_from_this<FakeConduit> {
 public:
  static std::shared_ptr<FakeConduit> create(MuxChannelType type = MuxChannelType::tcp);

  // While false the opens give nothing, as a carrier that is not ready.
  std::atomic<bool> ready{true};

  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) override;
  std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                  Configure configure) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
            MuxCompletion completion) override;
  void sendFin(const std::shared_ptr<MuxStream>& stream) override;
  void reset(const std::shared_ptr<MuxStream>& stream) override;
  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) override;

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
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 private:
  explicit FakeConduit(MuxChannelType type);

  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<MuxChannel> channel_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<MuxFrame> frames_;
};

}  // namespace velmora::sockstest
