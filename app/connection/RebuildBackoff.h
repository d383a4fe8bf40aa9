#pragma once
// RebuildBackoff: the growing delay between rebuilds of a lost channel, 2, 4, 6 ...
// seconds and at most 10, counted from the channel's last ready, and its "[Reconnect] "
// lines. The model holds one for the main channel, the usbMux session one for its UDP
// channel. Main queue only; the owner's tick holds the owner weakly.
#include <cstdint>
#include <functional>
#include <string>

#include "platform/MainQueue.h"

namespace velmora {

class RebuildBackoff {
 public:
  using Log = std::function<void(const std::string&)>;

  // Logs "[Reconnect] next " `what` "attempt in D.Ds" and runs `tick` once after the delay
  // that the attempts so far give; a pending tick is dropped first.
  void schedule(MainQueue& main, const Log& log, const std::string& what,
                std::function<void()> tick);
  // The tick has come: nothing is pending any more.
  void fired() { timer_ = TimerHandle(); }
  // One more rebuild since the channel was last ready.
  void counted() { ++attempts_; }
  // The channel is ready: logs "[Reconnect] " `channel` " re-established after N attempt(s)"
  // when it took rebuilds, and counts from 0 again.
  void reestablished(const Log& log, const std::string& channel);
  // Drops a pending tick; the count stays.
  void cancel();
  // Drops a pending tick and counts from 0 again.
  void reset();

  std::int64_t attempts() const { return attempts_; }
  bool pending() const { return timer_.valid(); }

 private:
  TimerHandle timer_;
  std::int64_t attempts_ = 0;
};

}  // namespace velmora
