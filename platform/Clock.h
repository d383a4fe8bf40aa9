#pragma once
// Time source for SerialQueue::after and now(). Production queues use the steady
// clock directly; tests hand a ManualClock to the queues of the object under test.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/SerialQueue.h"

namespace velmora {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Runs fn on `queue` once `delay` has passed on this clock.
  virtual TimerHandle schedule(const std::shared_ptr<SerialQueue>& queue,
                               std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
};

// A clock that moves only when advance() is called; due calls are queued in
// deadline order onto their queues (advance does not wait for them to run).
class ManualClock : public Clock {
 public:
  ManualClock();
  std::chrono::steady_clock::time_point now() const override;
  TimerHandle schedule(const std::shared_ptr<SerialQueue>& queue, std::chrono::nanoseconds delay,
                       std::function<void()> fn) override;
  void advance(std::chrono::nanoseconds by);
  // Number of scheduled calls not yet due nor cancelled.
  size_t pending() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    uint64_t order;
    std::weak_ptr<SerialQueue> queue;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_;
  uint64_t nextOrder_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace velmora
