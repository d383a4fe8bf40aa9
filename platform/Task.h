#pragma once
// An owned coroutine task: the owner holds the Task, stops it with cancel() (or
// lets its deadline stop it), and learns how it ended through the log it gave.
//
// The body receives the task's CancelToken and checks it before each await.
// With `abortAwaits` a cancellation during an await also aborts the awaited Asio
// operation (a timer, a read), which then completes with operation_aborted; a
// body that awaits with use_awaitable must then own its resources by RAII, since
// the abort arrives as an exception. The body's function object lives until
// the body has returned, so a lambda coroutine may use its captures.
//
// The executor must be serial: a strand, a one-thread io_context or a
// SerialQueue's executor. Destroying the Task cancels it; it never waits.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/CancelToken.h"

namespace velmora {

class SerialQueue;

// How a task's body came to its end.
enum class TaskEnd {
  finished,   // it returned on its own
  cancelled,  // its owner (or the parent token) cancelled it
  deadline,   // its deadline passed first
  failed,     // it threw; a broken invariant, since bodies report failures as values
};

const char* describe(TaskEnd end);

struct TaskOptions {
  // How the log names the task, e.g. "[xpc] listener".
  std::string name{};
  // Receives one line when the task ends by its deadline or a failure:
  // "<name> ended by its deadline" or "<name> ended by <exception text>". A
  // cancellation is the owner's own act and its to log. Empty: nothing is logged.
  std::function<void(const std::string&)> log{};
  // Cancels the task this long after it started.
  std::optional<std::chrono::nanoseconds> deadline{};
  // The task is cancelled together with this token.
  std::shared_ptr<CancelToken> parent{};
  // Runs on the executor once the body has ended, after the log line.
  std::function<void(TaskEnd)> onEnd{};
  // A cancellation (and the deadline) also aborts the operation the body awaits.
  bool abortAwaits = false;
};

class Task {
 public:
  using Body = std::function<asio::awaitable<void>(std::shared_ptr<CancelToken>)>;

  Task() = default;
  ~Task();
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts `body` on `executor`; a deadline runs on the steady clock.
  static Task spawn(const asio::any_io_executor& executor, Body body, TaskOptions options = {});
  // Starts `body` on `queue`'s executor; a deadline follows the queue's clock.
  static Task spawn(const std::shared_ptr<SerialQueue>& queue, Body body, TaskOptions options = {});

  // Any thread; after the end it does nothing.
  void cancel() const;
  bool valid() const { return static_cast<bool>(state_); }
  // True once the body has ended (also for a Task that was never spawned).
  bool finished() const;
  // How it ended, once it has.
  std::optional<TaskEnd> end() const;
  // Waits until the body has ended; false on timeout.
  bool waitFinished(std::chrono::milliseconds timeout) const;
  const std::shared_ptr<CancelToken>& token() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
