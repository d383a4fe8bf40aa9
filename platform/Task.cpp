/*
 * Runs a coroutine body on a serial executor and records how it ended. Both spawn overloads build
 * a shared State, connect cancellation, arm the deadline and then launch the body; finish closes
 * the cycle with the log line, the end callback and the wake-up of waiting threads. The coroutine
 * itself keeps the State alive, so the body can outlast its Task, which only cancels when
 * destroyed. Cancellation and deadline both go through the token, and a separate flag tells them
 * apart.
 */
#include "platform/Task.h"

#include <atomic>
#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "platform/SerialQueue.h"

namespace velmora {

const char* describe(TaskEnd end) {
  switch (end) {
    case TaskEnd::finished:
      return "finished";
    case TaskEnd::cancelled:
      return "cancellation";
    case TaskEnd::deadline:
      return "its deadline";
    case TaskEnd::failed:
      return "failure";
  }
  return "failure";
}

struct Task::State {
  asio::any_io_executor executor;
  std::shared_ptr<CancelToken> token;
  Body body;
  TaskOptions options;
  std::atomic<bool> deadlinePassed{false};

  // Touched on the executor only.
  asio::cancellation_signal signal;
  bool ended = false;
  std::optional<asio::steady_timer> timer;
  TimerHandle queueTimer;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::optional<TaskEnd> end;

  // Taking the State by value puts a strong reference into the coroutine frame, which keeps `body`
  // and its captures valid until the coroutine is done.
  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    // Cancellation reaches the awaited operation as operation_aborted; the body
    // decides what that means instead of the next await throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await self->body(self->token);
  }

  void finish(std::exception_ptr error) {
    // Set first, so that an abort already posted by connectAborts finds the task ended and emits
    // nothing.
    ended = true;
    if (timer) timer->cancel();
    queueTimer.cancel();
    TaskEnd how = TaskEnd::finished;
    std::string what;
    // The order decides the result. A passed deadline also cancels the token, so it is tested
    // before the token; an exception counts as a failure only if neither applies. A body that
    // throws operation_aborted after cancel() therefore ends as cancelled, and one that returns
    // normally after its deadline still ends as deadline.
    if (deadlinePassed.load()) {
      how = TaskEnd::deadline;
    } else if (token->cancelled()) {
      how = TaskEnd::cancelled;
    } else if (error) {
      how = TaskEnd::failed;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        what = e.what();
      } catch (...) {
        what = "an unknown exception";
      }
    }
    if ((how == TaskEnd::deadline || how == TaskEnd::failed) && options.log) {
      options.log(options.name + " ended by " + (what.empty() ? describe(how) : what));
    }
    // The body's captures may hold the owner; they go before the owner hears of the end.
    body = nullptr;
    if (auto onEnd = std::move(options.onEnd)) onEnd(how);
    // The result is published last, so waitFinished returns only after onEnd has run, and
    // finished() is still false inside onEnd.
    std::lock_guard lock(mutex);
    end = how;
    cv.notify_all();
  }
};

namespace {

// Passes a cancellation on to the operation the body awaits, on the executor.
void connectAborts(const std::shared_ptr<Task::State>& state) {
  if (!state->options.abortAwaits) return;
  // The State owns the token, so a strong reference in the token's callback would make a cycle.
  std::weak_ptr<Task::State> weak = state;
  state->token->onCancel([weak] {
    auto s = weak.lock();
    if (!s) return;
    // cancel() may come from another thread, while the signal may be touched on the executor only.
    asio::post(s->executor, [s] {
      if (!s->ended) s->signal.emit(asio::cancellation_type::terminal);
    });
  });
}

void launch(const std::shared_ptr<Task::State>& state) {
  asio::co_spawn(state->executor, Task::State::run(state),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr e) { state->finish(e); }));
}

std::shared_ptr<Task::State> makeState(asio::any_io_executor executor, Task::Body body,
                                       TaskOptions options) {
  auto state = std::make_shared<Task::State>();
  state->executor = std::move(executor);
  // Reads the parent before `options` is moved into the State below.
  state->token = CancelToken::make(options.parent);
  state->body = std::move(body);
  state->options = std::move(options);
  return state;
}

void passDeadline(const std::weak_ptr<Task::State>& weak) {
  if (auto s = weak.lock()) {
    // The flag has to be set before the cancel, or finish could see a cancelled token alone and
    // report a cancellation.
    s->deadlinePassed.store(true);
    s->token->cancel();
  }
}

}  // namespace

Task Task::spawn(const asio::any_io_executor& executor, Body body, TaskOptions options) {
  Task task;
  task.state_ = makeState(executor, std::move(body), std::move(options));
  const auto& state = task.state_;
  connectAborts(state);
  if (const auto deadline = state->options.deadline) {
    // Armed on the executor, ahead of the body's first step.
    asio::post(state->executor, [state, deadline = *deadline] {
      if (state->ended) return;
      state->timer.emplace(state->executor, deadline);
      state->timer->async_wait([weak = std::weak_ptr<State>(state)](std::error_code ec) {
        if (!ec) passDeadline(weak);
      });
    });
  }
  launch(state);
  return task;
}

Task Task::spawn(const std::shared_ptr<SerialQueue>& queue, Body body, TaskOptions options) {
  Task task;
  task.state_ = makeState(queue->executor(), std::move(body), std::move(options));
  const auto& state = task.state_;
  connectAborts(state);
  if (const auto deadline = state->options.deadline) {
    state->queueTimer =
        queue->after(*deadline, [weak = std::weak_ptr<State>(state)] { passDeadline(weak); });
  }
  launch(state);
  return task;
}

Task::~Task() {
  cancel();
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Replacing a running task cancels it, just as destroying it would; merely dropping the State
    // would let the body run on.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Task::cancel() const {
  if (state_) state_->token->cancel();
}

bool Task::finished() const {
  return end().has_value() || !state_;
}

std::optional<TaskEnd> Task::end() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mutex);
  return state_->end;
}

// Blocks the calling thread. Called on the task's own executor, it would hold up the very body it
// waits for and run into the timeout.
bool Task::waitFinished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->end.has_value(); });
}

const std::shared_ptr<CancelToken>& Task::token() const {
  // The return type is a reference, so a Task without State needs a lasting empty pointer to refer
  // to.
  static const std::shared_ptr<CancelToken> none;
  return state_ ? state_->token : none;
}

}  // namespace velmora
