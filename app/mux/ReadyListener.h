#pragma once
// Starts one local listener and tells any number of waiters when it is ready, with a time
// limit on becoming ready and one failure handler for every way it can end. Callbacks of a
// listener that has since been replaced are recognised by a generation token and ignored.
//
// Owner: the mux forwarder. Queue: everything runs on the queue given at creation (the
// forwarder's); start() must be called there, cancel() may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "app/mux/LocalListener.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"

namespace velmora {

class ReadyListener : public std::enable_shared_from_this<ReadyListener> {
 public:
  // The ready listener's own failures; their error_code messages are the user-facing texts.
  enum class Failure { timedOut = 1, cancelled = 2 };

  using ReadyCallback = std::function<void()>;
  using FailureCallback = std::function<void(std::error_code)>;
  using MakeListener = std::function<Result<std::shared_ptr<LocalListener>, std::error_code>()>;
  using ConnectionCallback = std::function<void(std::shared_ptr<Connection>)>;

  static std::shared_ptr<ReadyListener> create(std::shared_ptr<SerialQueue> queue);

  // On the queue. onReady runs once the listener is ready (at once when it already is);
  // onFailure replaces the one failure handler; makeListener and onConnection are used only
  // when no listener exists yet.
  void start(ReadyCallback onReady, FailureCallback onFailure, const MakeListener& makeListener,
             ConnectionCallback onConnection, std::chrono::nanoseconds timeout);
  // From any thread: resets on the queue; no callback runs.
  void cancel();

  // On the queue, for the owner and tests.
  bool isReady() const { return ready_; }
  bool hasListener() const { return static_cast<bool>(listener_); }
  std::optional<std::uint16_t> port() const {
    return listener_ ? listener_->port() : std::nullopt;
  }

 private:
  explicit ReadyListener(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

  void handleState(std::uint64_t generation, const NetworkState& state);
  void handleConnection(std::uint64_t generation, std::shared_ptr<Connection> connection);
  void handleTimeout(std::uint64_t generation);
  void failWith(std::error_code error);
  void reset();

  const std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<LocalListener> listener_;
  std::uint64_t generation_ = 1;
  bool ready_ = false;
  std::vector<ReadyCallback> waiters_;
  FailureCallback failure_;
  TimerHandle timeout_;
  ConnectionCallback onConnection_;
};

const std::error_category& readyListenerCategory();
std::error_code make_error_code(ReadyListener::Failure failure);

}  // namespace velmora

template <>
struct std::is_error_code_enum<velmora::ReadyListener::Failure> : std::true_type {};
