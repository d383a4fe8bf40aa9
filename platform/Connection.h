#pragma once
// Connection: one TCP connection or UDP flow with the lifecycle of a platform
// network connection. Owned through shared_ptr; its state lives on the SerialQueue
// given to start(), and every handler and completion runs there, never inside the
// call that caused it. Public calls may be made from any thread.
//
// States: preparing -> ready for a dial-out; preparing -> waiting(error) while the
// peer refuses or there is no route (or the name does not resolve), trying again
// every retryInterval until it connects (ready) or is cancelled, and reporting
// waiting again only when the error changes; ready at once for an adopted socket; failed(error)
// when the socket breaks or a local setup step fails; cancelled exactly once, after cancel(), which
// ends everything: pending receives and sends complete with operation_canceled and
// the handlers are released. Sends never raise SIGPIPE.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/NetworkEndpoint.h"
#include "platform/NetworkParameters.h"
#include "platform/NetworkPath.h"
#include "platform/NetworkState.h"
#include "platform/UniqueFd.h"

namespace velmora {

class SerialQueue;
class ConnectionIO;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using StateHandler = std::function<void(const NetworkState& state)>;
  using PathHandler = std::function<void(const NetworkPath& path)>;
  // content may be empty; isComplete = the peer ended its data (TCP) or one whole
  // datagram (UDP); error set when the receive failed (content may still hold bytes).
  using ReceiveCompletion =
      std::function<void(Bytes content, bool isComplete, std::error_code error)>;
  using SendCompletion = std::function<void(std::error_code error)>;

  // A dial-out to `remote` (an address literal or a name); nothing happens before start().
  static std::shared_ptr<Connection> create(NetworkEndpoint remote,
                                            NetworkParameters parameters = {});
  // Wraps a connected TCP socket, such as an accepted one; start() makes it ready.
  static std::shared_ptr<Connection> adopt(UniqueFd socket, NetworkParameters parameters = {});
  // Wraps any byte or datagram carrier (the platform's UDP listener flows, test fakes).
  static std::shared_ptr<Connection> withIO(std::unique_ptr<ConnectionIO> io,
                                            NetworkEndpoint remote, NetworkParameters parameters);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Replaces the state handler; state changes after the call reach the new one.
  void setStateHandler(StateHandler handler);
  // Replaces the path handler. The path is learnt when the connection becomes ready
  // (reported just before ready); later route changes are not followed.
  void setPathHandler(PathHandler handler);
  // Starts the connection on `queue`; a second start is ignored.
  void start(std::shared_ptr<SerialQueue> queue);
  // Ends the connection; reports cancelled once. Before start() it only closes the
  // socket (there is no queue to report on). Further cancels do nothing.
  void cancel();

  // TCP: completes once at least minimumIncompleteLength bytes (at most maximumLength)
  // have arrived, or earlier with what there is when the peer ends its data (isComplete)
  // or on an error. UDP: one datagram, cut to maximumLength. Receives queue up and
  // complete in order; they wait while the connection is not ready.
  void receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
               ReceiveCompletion completion);
  // One whole datagram (UDP) or whatever bytes arrive next, up to 64 KiB (TCP).
  void receiveMessage(ReceiveCompletion completion);
  // Queues content; sends go out in order and complete once written to the socket.
  void send(Bytes content, SendCompletion completion = {});
  // Like send, then closes the write side (TCP shutdown(SHUT_WR)) once every queued
  // send is out; empty content just closes. UDP: a plain send.
  void sendFinal(Bytes content = {}, SendCompletion completion = {});

  // The latest state; safe from any thread.
  NetworkState state() const;
  // Where the connection dials (for an adopted socket: its peer).
  const NetworkEndpoint& endpoint() const { return endpoint_; }
  // The peer's address once connected; safe from any thread.
  std::optional<NetworkEndpoint> remoteEndpoint() const;
  // The local address once connected (for an adopted socket: from the start); safe from any thread.
  std::optional<NetworkEndpoint> localEndpoint() const;
  // The path once connected; safe from any thread.
  std::optional<NetworkPath> currentPath() const;
  const NetworkParameters& parameters() const { return parameters_; }
  // The queue given to start(), or nullptr before it.
  std::shared_ptr<SerialQueue> queue() const;

 private:
  friend class ConnectionDriver;
  struct Impl;
  Connection(NetworkEndpoint endpoint, NetworkParameters parameters,
             std::unique_ptr<ConnectionIO> io, bool dialOut);
  void queueSend(Bytes content, bool final, SendCompletion completion);

  const NetworkEndpoint endpoint_;
  const NetworkParameters parameters_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
