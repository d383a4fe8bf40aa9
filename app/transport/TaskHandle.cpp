/*
 * Runs a coroutine on an executor and lets other threads cancel it or wait for its end through
 * state shared with the completion handler.
 */
#include "app/transport/TaskHandle.h"

#include <cstdio>
#include <exception>

#include <asio/co_spawn.hpp>

namespace velmora {

TaskHandle TaskHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                             std::shared_ptr<CancelToken> token) {
  TaskHandle handle;
  handle.state_ = std::make_shared<State>();
  handle.state_->token = std::move(token);
  // The handler holds its own reference to the state, so the task can end after the handles are
  // gone. It marks the task done after an exception too, so waiters are released either way.
  asio::co_spawn(executor, std::move(body), [state = handle.state_](std::exception_ptr e) {
    if (e) {
      // Bodies report failures as values; an exception here is a broken invariant.
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "transport task ended by exception: %s\n", ex.what());
      } catch (...) {
        std::fprintf(stderr, "transport task ended by unknown exception\n");
      }
    }
    std::lock_guard lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  });
  return handle;
}

// Only signals the token: the body runs on until it checks it.
void TaskHandle::cancel() const {
  if (state_ && state_->token) state_->token->cancel();
}

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

// Blocks the calling thread, so a call on the executor's only thread keeps the body from ending
// and runs into the timeout.
bool TaskHandle::waitFinished(std::chrono::milliseconds timeout) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->done; });
}

const std::shared_ptr<CancelToken>& TaskHandle::token() const {
  static const std::shared_ptr<CancelToken> none;
  return state_ ? state_->token : none;
}

}  // namespace velmora
