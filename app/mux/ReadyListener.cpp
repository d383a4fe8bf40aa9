/*
 * Starts a local listener and reports when it is ready, has failed or has run out of time. start()
 * collects waiters until the ready state releases them, and holds one failure handler, the latest
 * given, for failWith(). Each attempt has a generation number that its callbacks carry, and
 * reset() raises it, so events from an earlier listener or timer are ignored. start() must run on
 * the queue, where its state is used without a lock; cancel() hops there by itself.
 */
#include "app/mux/ReadyListener.h"

#include <string>
#include <utility>

namespace velmora {

namespace {

class ReadyListenerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ReadyListener"; }
  std::string message(int value) const override {
    switch (static_cast<ReadyListener::Failure>(value)) {
      case ReadyListener::Failure::timedOut:
        return "Local listener did not become ready in time.";
      case ReadyListener::Failure::cancelled:
        return "Local listener was cancelled.";
    }
    return "Local listener failed.";
  }
};

}  // namespace

const std::error_category& readyListenerCategory() {
  // One shared instance is needed because error codes compare their categories by address.
  static const ReadyListenerCategory category;
  return category;
}

std::error_code make_error_code(ReadyListener::Failure failure) {
  return {static_cast<int>(failure), readyListenerCategory()};
}

std::shared_ptr<ReadyListener> ReadyListener::create(std::shared_ptr<SerialQueue> queue) {
  return std::shared_ptr<ReadyListener>(new ReadyListener(std::move(queue)));
}

void ReadyListener::start(ReadyCallback onReady, FailureCallback onFailure,
                          const MakeListener& makeListener, ConnectionCallback onConnection,
                          std::chrono::nanoseconds timeout) {
  failure_ = std::move(onFailure);
  if (ready_) {
    if (onReady) onReady();
    return;
  }
  waiters_.push_back(std::move(onReady));
  // A start during a pending attempt only adds its waiter and replaces the failure handler; its
  // other arguments are not used.
  if (listener_) return;

  const std::uint64_t generation = ++generation_;
  auto made = makeListener();
  if (!made) {
    // The handler is taken out first because reset() clears failure_; the waiters are dropped
    // without being called.
    auto handler = std::move(failure_);
    reset();
    if (handler) handler(made.error());
    return;
  }
  listener_ = std::move(made.value());
  onConnection_ = std::move(onConnection);
  const std::weak_ptr<ReadyListener> weakSelf = weak_from_this();
  listener_->setNewConnectionHandler(
      [weakSelf, generation](std::shared_ptr<Connection> connection) {
        if (auto self = weakSelf.lock()) {
          self->handleConnection(generation, std::move(connection));
        } else if (connection) {
          connection->cancel();
        }
      });
  listener_->setStateUpdateHandler([weakSelf, generation](const NetworkState& state) {
    if (auto self = weakSelf.lock()) self->handleState(generation, state);
  });
  timeout_ = queue_->after(timeout, [weakSelf, generation] {
    if (auto self = weakSelf.lock()) self->handleTimeout(generation);
  });
  listener_->start(queue_);
}

// Reports to no one, since reset() clears the waiters and the failure handler.
void ReadyListener::cancel() {
  if (queue_->isCurrent()) return reset();
  queue_->async([weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->reset();
  });
}

void ReadyListener::handleConnection(std::uint64_t generation,
                                     std::shared_ptr<Connection> connection) {
  if (!connection) return;
  if (generation != generation_ || !listener_ || !onConnection_) {
    connection->cancel();
    return;
  }
  onConnection_(std::move(connection));
}

void ReadyListener::handleState(std::uint64_t generation, const NetworkState& state) {
  if (generation != generation_ || !listener_) return;
  switch (state.kind) {
    case NetworkState::Kind::ready: {
      // ready_ is set and the list moved out before the waiters run, so one that calls start()
      // again is answered at once and does not change the list being walked.
      ready_ = true;
      timeout_.cancel();
      timeout_ = {};
      auto waiters = std::exchange(waiters_, {});
      for (auto& waiter : waiters) {
        if (waiter) waiter();
      }
      break;
    }
    case NetworkState::Kind::failed:
      failWith(state.error);
      break;
    case NetworkState::Kind::cancelled:
      failWith(Failure::cancelled);
      break;
    case NetworkState::Kind::waiting:
      // Before ready the timeout covers a listener that waits.
      if (ready_) failWith(state.error);
      break;
    case NetworkState::Kind::setup:
    case NetworkState::Kind::preparing:
      break;
  }
}

void ReadyListener::handleTimeout(std::uint64_t generation) {
  // The timer may already have been queued when ready or a reset came, so both are checked here.
  if (generation != generation_ || ready_) return;
  failWith(Failure::timedOut);
}

void ReadyListener::failWith(std::error_code error) {
  auto handler = std::move(failure_);
  reset();
  // After the reset, so that the handler may start again.
  if (handler) handler(error);
}

void ReadyListener::reset() {
  // If the attempt had generation 5, this makes it 6, and a late callback carrying 5 no longer
  // matches. The listener is cancelled last, when the members are already cleared, so a callback
  // from cancel() finds nothing to act on.
  ++generation_;
  timeout_.cancel();
  timeout_ = {};
  auto listener = std::move(listener_);
  listener_.reset();
  ready_ = false;
  waiters_.clear();
  failure_ = {};
  onConnection_ = {};
  if (listener) listener->cancel();
}

}  // namespace velmora
