#pragma once
// Listener: a TCP or UDP listening socket with the lifecycle of a platform network
// listener. Owned through shared_ptr; its state lives on the SerialQueue given to
// start(), where the state handler and the new-connection handler run.
//
// States: ready once bound (and listening), failed(error) when the bind or listen
// fails (EADDRINUSE for a taken port), cancelled exactly once after cancel().
// TCP: each accepted socket becomes a Connection, handed over not yet started. A TCP
// listener made by createOnInterfaces has one socket per interface, each bound to its
// interface (SO_BINDTODEVICE) and all on one port, so that no other interface reaches
// it; it is ready once all are bound and fails when one cannot be.
// UDP: each new remote address becomes a Connection (a flow) that receives that
// peer's datagrams and sends datagrams back to it from the listener's socket; a
// cancelled flow's peer gets a new flow with its next datagram. Flows keep working
// after the listener is cancelled, until they are cancelled themselves.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/Connection.h"
#include "platform/NetworkParameters.h"
#include "platform/NetworkState.h"
#include "platform/Result.h"

namespace velmora {

class SerialQueue;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using StateHandler = std::function<void(const NetworkState& state)>;
  // A connection without a handler to take it is cancelled.
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection> connection)>;

  // Checks the parameters (an address literal or empty host in requiredLocalEndpoint,
  // else EINVAL); binding happens at start().
  static Result<std::shared_ptr<Listener>, std::error_code> create(NetworkParameters parameters);
  // A TCP listener reached over these interfaces only (in place of requiredInterface).
  // EINVAL for an empty list, which would mean every interface; TCP only.
  static Result<std::shared_ptr<Listener>, std::error_code> createOnInterfaces(
      NetworkParameters parameters, std::vector<std::string> interfaces);
  virtual ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(NewConnectionHandler handler);
  // Binds and listens on `queue`; a second start is ignored.
  void start(std::shared_ptr<SerialQueue> queue);
  // Closes the listening socket; reports cancelled once. Accepted connections stay.
  void cancel();

  NetworkState state() const;
  // The bound port once ready; safe from any thread.
  std::optional<std::uint16_t> port() const;
  const NetworkParameters& parameters() const { return parameters_; }
  // The interfaces of createOnInterfaces; empty for a listener of create.
  const std::vector<std::string>& interfaces() const { return interfaces_; }

 protected:
  explicit Listener(NetworkParameters parameters, std::vector<std::string> interfaces = {});

  // Implemented per transport; all run on the start queue.
  virtual std::error_code bindAndListen(const std::shared_ptr<SerialQueue>& queue,
                                        std::uint16_t& boundPort) = 0;
  virtual void closeSocket() = 0;

  // For the transports: reports a state on the queue; ignored once cancelled or failed.
  void reportState(NetworkState state);
  // For the transports: hands a new connection to the handler (or cancels it); on the queue.
  void deliverConnection(std::shared_ptr<Connection> connection);
  std::shared_ptr<SerialQueue> startQueue() const;

 private:
  struct Impl;
  const NetworkParameters parameters_;
  const std::vector<std::string> interfaces_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
