/*
 * Backs the MainQueue interface with a serial queue, which takes posts and single timers directly,
 * while a repeating timer is built as a chain of single ones. Each run arms its successor before
 * calling the handler. The pending timer holds only a weak reference, so the handle returned by
 * every() is what keeps the chain alive.
 */
#include "platform/MainQueue.h"

#include <algorithm>
#include <mutex>

namespace velmora {
namespace {

// One repeating timer: each run schedules the next from the previous deadline, so
// a slow handler does not push the whole series back.
struct Repeater : std::enable_shared_from_this<Repeater> {
  std::shared_ptr<SerialQueue> queue;
  std::chrono::nanoseconds interval;
  std::function<void()> fn;
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  TimerHandle current;

  void arm() {
    // A late run is caught up, not skipped: with a 10 ms interval, a run due at 20 ms that starts
    // at 35 ms sets the deadline to 30 and arms with delay 0; the one after is due at 40.
    const auto delay = std::max(deadline - queue->now(), std::chrono::nanoseconds(0));
    auto next = queue->after(delay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fire();
    });
    std::lock_guard lock(mutex);
    current = std::move(next);
    // cancel() may have set the flag after fire() tested it and cancelled only the previous timer,
    // so the new one has to be stopped here.
    if (cancelled.load()) current.cancel();
  }

  void fire() {
    if (cancelled.load()) return;
    deadline += interval;
    // Arming comes before fn so that fn can cancel the series, including the timer just armed.
    arm();
    fn();
  }

  void cancel() {
    cancelled.store(true);
    std::lock_guard lock(mutex);
    current.cancel();
  }
};

class SerialMainQueue final : public MainQueue {
 public:
  explicit SerialMainQueue(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

  void async(std::function<void()> fn) override { queue_->async(std::move(fn)); }

  TimerHandle after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    return queue_->after(delay, std::move(fn));
  }

  TimerHandle every(std::chrono::nanoseconds interval, std::function<void()> fn) override {
    auto repeater = std::make_shared<Repeater>();
    repeater->queue = queue_;
    repeater->interval = std::max(interval, std::chrono::nanoseconds(1));
    repeater->fn = std::move(fn);
    repeater->deadline = queue_->now() + repeater->interval;
    repeater->arm();
    // The handle owns the series: cancelling it, or dropping every copy of it,
    // ends the series.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    return TimerHandle(flag, [repeater] { repeater->cancel(); });
  }

  std::chrono::steady_clock::time_point now() const override { return queue_->now(); }
  bool isCurrent() const override { return queue_->isCurrent(); }

 private:
  const std::shared_ptr<SerialQueue> queue_;
};

}  // namespace

std::shared_ptr<MainQueue> makeSerialMainQueue(std::shared_ptr<SerialQueue> queue) {
  return std::make_shared<SerialMainQueue>(std::move(queue));
}

}  // namespace velmora
