#pragma once
// A serial queue: handlers run one at a time, in the order they were queued.
//
// Two kinds exist, and every owner says in its header which kind it creates:
//  - dedicated: a thread of its own. Use it for any queue that another queue may
//    block on with sync(): a blocked waiter on a shared pool could starve it.
//  - pooled: a strand on the process-wide thread pool. Use it only for queues
//    that nothing waits on synchronously.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

#include <asio/any_io_executor.hpp>

namespace velmora {

class Clock;

// A scheduled call that can be cancelled from any thread; cancel after it ran is a no-op.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled,
                       std::function<void()> onCancel = {});
  void cancel() const;
  bool valid() const { return static_cast<bool>(cancelled_); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::function<void()> onCancel_;
};

class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  enum class Kind { dedicated, pooled };

  // `clock` replaces the steady clock for after() and now(); tests pass a ManualClock.
  static std::shared_ptr<SerialQueue> create(std::string label, Kind kind = Kind::dedicated,
                                             std::shared_ptr<Clock> clock = nullptr);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  Kind kind() const { return kind_; }

  // Queues fn; returns at once. Handlers still queued when the queue is destroyed never run.
  void async(std::function<void()> fn);

  // Runs fn on the queue and waits for it. Calling it from this queue's own handler
  // would deadlock, so that aborts the process with a message instead.
  template <class F>
  auto sync(F&& fn) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    refuseReentrantSync();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto future = task.get_future();
    async([&task] { task(); });
    return future.get();
  }

  // Calls fn on the queue after `delay`, unless the handle is cancelled first.
  TimerHandle after(std::chrono::nanoseconds delay, std::function<void()> fn);

  std::chrono::steady_clock::time_point now() const;

  // True while the calling thread runs one of this queue's handlers.
  bool isCurrent() const;

  // The executor that Asio objects owned by this queue's state must use. Completion
  // handlers that Asio runs on it directly do not count as current(); code that
  // relies on isCurrent() hands its callbacks through async().
  asio::any_io_executor executor() const;

  // The queue whose handler the calling thread runs, or nullptr.
  static SerialQueue* current();

 private:
  struct Impl;
  SerialQueue(std::string label, Kind kind, std::shared_ptr<Clock> clock);
  void refuseReentrantSync() const;

  const std::string label_;
  const Kind kind_;
  const std::shared_ptr<Clock> clock_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
