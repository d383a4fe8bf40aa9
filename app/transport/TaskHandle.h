#pragma once
// The owner's handle on one spawned transport coroutine: cancel it, see whether it
// has ended. Copies share one task.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "platform/CancelToken.h"

namespace velmora {

class TaskHandle {
 public:
  TaskHandle() = default;

  // Starts `body` on `executor`; `token` is the one the body checks.
  static TaskHandle spawn(const asio::any_io_executor& executor, asio::awaitable<void> body,
                          std::shared_ptr<CancelToken> token);

  void cancel() const;
  bool valid() const { return static_cast<bool>(state_); }
  bool finished() const;
  // Waits until the body has returned; false on timeout.
  bool waitFinished(std::chrono::milliseconds timeout) const;
  const std::shared_ptr<CancelToken>& token() const;

 private:
  struct State {
    std::shared_ptr<CancelToken> token;
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace velmora
