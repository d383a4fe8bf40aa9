/*
 * Runs the part of a listener's life that does not depend on the transport: checking parameters,
 * starting, cancelling, and handing states and new connections to their handlers. A mutex guards
 * the shared state, which any thread may read, while binding and closing run on the start queue
 * through the transport's bindAndListen and closeSocket. The transport calls back into reportState
 * and deliverConnection, which copy the handler under the lock and post the call, so a handler
 * runs without the lock and may call the listener again.
 */
#include "platform/Listener.h"

#include <algorithm>
#include <mutex>

#include "platform/ListenerTransports.h"
#include "platform/SerialQueue.h"
#include "platform/SocketSupport.h"

namespace velmora {

struct Listener::Impl {
  mutable std::mutex mutex;
  std::shared_ptr<SerialQueue> queue;
  StateHandler stateHandler;
  NewConnectionHandler connectionHandler;
  NetworkState state;
  std::optional<std::uint16_t> port;
  bool cancelRequested = false;
};

Listener::Listener(NetworkParameters parameters, std::vector<std::string> interfaces)
    : parameters_(std::move(parameters)),
      interfaces_(std::move(interfaces)),
      impl_(std::make_unique<Impl>()) {}

Listener::~Listener() = default;

namespace {

// Only the host is checked: no endpoint or an empty host passes, and anything else must parse as
// an address literal, so a name such as "localhost" is refused before any socket exists.
bool validLocalEndpoint(const NetworkParameters& parameters) {
  return !parameters.requiredLocalEndpoint || parameters.requiredLocalEndpoint->host.empty() ||
         net::parseAddress(parameters.requiredLocalEndpoint->host, 0);
}

}  // namespace

Result<std::shared_ptr<Listener>, std::error_code> Listener::create(NetworkParameters parameters) {
  if (!validLocalEndpoint(parameters))
    return fail(std::make_error_code(std::errc::invalid_argument));
  if (parameters.transport == TransportProtocol::udp) return makeUDPListener(std::move(parameters));
  return makeTCPListener(std::move(parameters));
}

Result<std::shared_ptr<Listener>, std::error_code> Listener::createOnInterfaces(
    NetworkParameters parameters, std::vector<std::string> interfaces) {
  if (!validLocalEndpoint(parameters) || interfaces.empty() ||
      std::any_of(interfaces.begin(), interfaces.end(), [](const auto& i) { return i.empty(); })) {
    return fail(std::make_error_code(std::errc::invalid_argument));
  }
  if (parameters.transport != TransportProtocol::tcp) {
    return fail(std::make_error_code(std::errc::operation_not_supported));
  }
  // The interface list takes the place of the single required interface, so the two cannot
  // disagree.
  parameters.requiredInterface.clear();
  return makeTCPListener(std::move(parameters), std::move(interfaces));
}

void Listener::setStateHandler(StateHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state.kind == NetworkState::Kind::cancelled) return;
  impl_->stateHandler = std::move(handler);
}

void Listener::setNewConnectionHandler(NewConnectionHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state.kind == NetworkState::Kind::cancelled) return;
  impl_->connectionHandler = std::move(handler);
}

NetworkState Listener::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

std::optional<std::uint16_t> Listener::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

std::shared_ptr<SerialQueue> Listener::startQueue() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue;
}

void Listener::start(std::shared_ptr<SerialQueue> queue) {
  {
    std::lock_guard lock(impl_->mutex);
    // A cancel before start leaves cancelRequested set, so a later start does nothing.
    if (impl_->queue || impl_->cancelRequested || !queue) return;
    impl_->queue = queue;
  }
  queue->async([self = shared_from_this(), queue] {
    // A cancel made on the queue itself takes effect at once and can overtake this queued step;
    // binding then would open a socket that nobody closes.
    if (self->state().kind == NetworkState::Kind::cancelled) return;
    std::uint16_t port = 0;
    if (const auto error = self->bindAndListen(queue, port)) {
      // Closes whatever was bound before the failure, since a listener with several interfaces may
      // fail partway.
      self->closeSocket();
      self->reportState(NetworkState::failed(error));
      return;
    }
    {
      std::lock_guard lock(self->impl_->mutex);
      // Stored before ready is reported, so a ready handler can already read the port.
      self->impl_->port = port;
    }
    self->reportState(NetworkState::ready());
  });
}

void Listener::cancel() {
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelRequested) return;
    impl_->cancelRequested = true;
    queue = impl_->queue;
    if (!queue) {
      // Never started: nothing is bound and there is no queue to report on.
      impl_->state = NetworkState::cancelled();
      impl_->stateHandler = nullptr;
      impl_->connectionHandler = nullptr;
      return;
    }
  }
  // On its own queue the socket closes now, so that whoever cancels there can bind the
  // port again in its next step.
  if (queue->isCurrent()) {
    closeSocket();
    reportState(NetworkState::cancelled());
    return;
  }
  queue->async([self = shared_from_this()] {
    self->closeSocket();
    self->reportState(NetworkState::cancelled());
  });
}

void Listener::reportState(NetworkState state) {
  StateHandler handler;
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(impl_->mutex);
    const auto current = impl_->state.kind;
    if (current == NetworkState::Kind::cancelled) return;
    // After a failure only cancelled gets through; after cancelled nothing does, which keeps that
    // report single.
    if (current == NetworkState::Kind::failed && state.kind != NetworkState::Kind::cancelled)
      return;
    impl_->state = state;
    handler = impl_->stateHandler;
    queue = impl_->queue;
    if (state.kind == NetworkState::Kind::cancelled) {
      // The copy taken above still delivers this last report; dropping the stored handlers frees
      // what they captured, even a reference back to the listener.
      impl_->stateHandler = nullptr;
      impl_->connectionHandler = nullptr;
    }
  }
  if (handler && queue) {
    queue->async([self = shared_from_this(), handler, state] { handler(state); });
  }
}

void Listener::deliverConnection(std::shared_ptr<Connection> connection) {
  NewConnectionHandler handler;
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(impl_->mutex);
    // The handler is chosen here, not when the queued call runs: a connection already queued still
    // reaches it after a cancel, while one that arrives before ready or after a failure is
    // cancelled below.
    if (impl_->state.kind == NetworkState::Kind::ready) handler = impl_->connectionHandler;
    queue = impl_->queue;
  }
  if (!handler || !queue) {
    connection->cancel();
    return;
  }
  queue->async([self = shared_from_this(), handler, connection = std::move(connection)] {
    handler(connection);
  });
}

}  // namespace velmora
