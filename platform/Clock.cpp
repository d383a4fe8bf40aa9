/*
 * Provides a hand-driven clock: schedule stores calls with a deadline, and advance moves the time
 * and hands the due ones to their queues. The mutex guards the time and the entries, and is
 * released before a queue is touched.
 */
#include "platform/Clock.h"

#include <algorithm>

namespace velmora {

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

TimerHandle ManualClock::schedule(const std::shared_ptr<SerialQueue>& queue,
                                  std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  // A negative delay counts as zero, but even then the call waits for the next advance.
  entries_.push_back(Entry{now_ + std::max(delay, std::chrono::nanoseconds(0)), nextOrder_++, queue,
                           std::move(fn), cancelled});
  return TimerHandle(std::move(cancelled));
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::vector<Entry> due;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    // Moves the due entries to the back; one whose deadline equals the new time is due.
    auto split = std::stable_partition(entries_.begin(), entries_.end(),
                                       [this](const Entry& e) { return e.due > now_; });
    due.assign(std::make_move_iterator(split), std::make_move_iterator(entries_.end()));
    entries_.erase(split, entries_.end());
  }
  std::sort(due.begin(), due.end(), [](const Entry& a, const Entry& b) {
    // Equal deadlines keep the order in which they were scheduled.
    return a.due != b.due ? a.due < b.due : a.order < b.order;
  });
  for (auto& e : due) {
    auto queue = e.queue.lock();
    if (!queue || e.cancelled->load()) continue;
    queue->async([fn = std::move(e.fn), cancelled = e.cancelled] {
      // Checked again because the call may be cancelled while it waits on the queue.
      if (!cancelled->load()) fn();
    });
  }
}

size_t ManualClock::pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const Entry& e) { return !e.cancelled->load(); }));
}

}  // namespace velmora
