#pragma once
// Items made on one thread on their way to a serial queue that consumes them. Only one take
// is outstanding at a time: items pushed meanwhile join the batch it will take, so a busy
// consumer takes many items per hop instead of one hop each, and a producer wakes it only
// when it is idle. Whatever is pushed before another hop to the same queue is posted is taken
// by a hop posted before it, so items keep their order with the producer's other hops. An
// inbox made held takes nothing until release(). Thread-safe.
#include <mutex>
#include <utility>
#include <vector>

namespace velmora {

template <class T>
class BatchInbox {
 public:
  explicit BatchInbox(bool released = true) : released_(released) {}

  // Each returns true when the caller must post a take: none was outstanding.
  bool push(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
    return schedule();
  }
  // Moves every item of `items` in and leaves it empty.
  bool pushAll(std::vector<T>& items) {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
      items_.swap(items);
    } else {
      for (auto& item : items) items_.push_back(std::move(item));
      items.clear();
    }
    return !items_.empty() && schedule();
  }
  // Lets a held inbox be taken.
  bool release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    return !items_.empty() && schedule();
  }
  // The consumer, in the hop: everything pushed so far, in order.
  std::vector<T> take() {
    std::lock_guard lock(mutex_);
    takePending_ = false;
    return std::exchange(items_, {});
  }

 private:
  bool schedule() { return released_ && !std::exchange(takePending_, true); }

  std::mutex mutex_;
  std::vector<T> items_;
  bool released_;
  bool takePending_ = false;
};

}  // namespace velmora
