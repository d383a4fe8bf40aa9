/*
 * Listens for TCP connections on a preferred port and falls back to a system-chosen one when that
 * port stays unusable. start() stores the callbacks and calls listen(), which creates a Listener
 * and routes its states to handleState(). That method reports the bound port, schedules another
 * listen(), or gives up the saved port. These steps run on queue_, which is what protects the
 * fields; onReady_ is posted to callbackQueue_.
 */
#include "app/transport/StablePortListener.h"

namespace velmora {

std::shared_ptr<StablePortListener> StablePortListener::create(
    std::string label, Log log, std::shared_ptr<SerialQueue> callbackQueue,
    std::shared_ptr<Clock> clock) {
  return std::shared_ptr<StablePortListener>(new StablePortListener(
      std::move(label), std::move(log), std::move(callbackQueue), std::move(clock)));
}

StablePortListener::StablePortListener(std::string label, Log log,
                                       std::shared_ptr<SerialQueue> callbackQueue,
                                       std::shared_ptr<Clock> clock)
    : label_(std::move(label)),
      log_(std::move(log)),
      callbackQueue_(std::move(callbackQueue)),
      queue_(SerialQueue::create("velmora.hotspot.listener", SerialQueue::Kind::pooled,
                                 std::move(clock))) {}

void StablePortListener::start(std::optional<uint16_t> port, std::function<void(uint16_t)> onReady,
                               std::function<void(std::shared_ptr<Connection>)> onConnection) {
  queue_->async([self = shared_from_this(), port, onReady = std::move(onReady),
                 onConnection = std::move(onConnection)] {
    self->onReady_ = onReady;
    self->onConnection_ = onConnection;
    // Allows three attempts on the saved port: retriesLeft runs 2, 1, 0, and a failure at 0
    // switches to a new port.
    self->listen(port, 2);
  });
}

void StablePortListener::cancel() {
  queue_->async([self = shared_from_this()] {
    // Resetting the listener cannot stop a retry that is already scheduled; the flag does, because
    // listen() tests it first. A start() queued later is ignored for the same reason.
    self->cancelled_ = true;
    if (self->listener_) {
      self->listener_->cancel();
      self->listener_.reset();
    }
  });
}

void StablePortListener::listen(std::optional<uint16_t> port, int retriesLeft) {
  if (cancelled_) return;
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.noDelay = true;
  parameters.allowLocalEndpointReuse = true;
  // Every interface: the phone dials in over whichever network it shares with us.
  parameters.requiredLocalEndpoint = NetworkEndpoint{"", port.value_or(0)};
  auto created = Listener::create(parameters);
  if (!created) {
    log_("[Hotspot] listener init failed (" + label_ + ")");
    return;
  }
  auto listener = created.value();
  listener_ = listener;
  // Copies the callback instead of capturing this object, so the handler does not depend on its
  // lifetime. Without a callback the connection is cancelled.
  listener->setNewConnectionHandler([onConnection = onConnection_](std::shared_ptr<Connection> c) {
    if (onConnection) {
      onConnection(std::move(c));
    } else {
      c->cancel();
    }
  });
  std::weak_ptr<StablePortListener> weak = weak_from_this();
  // The listener stores this handler, so a strong reference to the listener inside it would keep
  // the listener alive through itself.
  std::weak_ptr<Listener> weakListener = listener;
  listener->setStateHandler([weak, weakListener, port, retriesLeft](const NetworkState& state) {
    auto self = weak.lock();
    auto listener = weakListener.lock();
    if (self && listener) self->handleState(listener, state, port, retriesLeft);
  });
  listener->start(queue_);
}

void StablePortListener::handleState(const std::shared_ptr<Listener>& listener,
                                     const NetworkState& state, std::optional<uint16_t> port,
                                     int retriesLeft) {
  // A listener that was cancelled or replaced may still deliver a state; acting on it would
  // disturb its successor.
  if (listener != listener_) return;
  switch (state.kind) {
    case NetworkState::Kind::ready: {
      const auto bound = listener->port();
      if (!bound) return;
      log_("[Hotspot] " + label_ + " listening on port " + std::to_string(*bound));
      if (onReady_) callbackQueue_->async([onReady = onReady_, p = *bound] { onReady(p); });
      return;
    }
    case NetworkState::Kind::waiting:
    // Waiting is handled like a failure: the listener is dropped and the port tried again.
    case NetworkState::Kind::failed: {
      listener->cancel();
      // The argument is the state handler's own shared_ptr, not listener_, so the object survives
      // this reset.
      listener_.reset();
      const std::string description = state.error.message();
      if (!port) {
        log_("[Hotspot] " + label_ + " listener failed: " + description);
      } else if (retriesLeft > 0) {
        std::weak_ptr<StablePortListener> weak = weak_from_this();
        // A weak_ptr, so a pending retry does not keep this object alive.
        queue_->after(retryDelay, [weak, port, retriesLeft] {
          if (auto self = weak.lock()) self->listen(port, retriesLeft - 1);
        });
      } else {
        log_("[Hotspot] saved " + label_ + " port " + std::to_string(*port) + " cannot be used (" +
             description + ") — picking a new one");
        // No port means 0 in listen(), which lets the system choose. If that fails as well, the
        // !port branch logs it and stops.
        listen(std::nullopt, 0);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace velmora
