#pragma once
// The daemon client's one long-lived connection to the control socket. Its end
// is what the daemon takes for the application going away (and then switches
// capture off), so only its owner's close() or a broken socket ends it. All of
// its work runs on the I/O queue given to open(); the callbacks run there too.
#include <sys/types.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "platform/SerialQueue.h"

namespace velmora {

class DaemonControlConnection : public std::enable_shared_from_this<DaemonControlConnection> {
 public:
  struct Callbacks {
    // Once the socket is connected and its server passed the check, before
    // anything queued is written.
    std::function<void()> onConnected;
    // The body of each frame (a message's JSON text), in arrival order.
    std::function<void(std::string body)> onMessage;
    // Once, when the connection could not be made or has ended, with the reason.
    std::function<void(const std::string& reason)> onEnded;
  };

  // Connects on `io` and starts reading. Frames sent before the connection is
  // made wait for it; at most `maxQueuedFrames` wait to be written, more are dropped.
  static std::shared_ptr<DaemonControlConnection> open(std::shared_ptr<SerialQueue> io,
                                                       std::string socketPath, uid_t daemonUid,
                                                       size_t maxQueuedFrames, Callbacks callbacks);

  // From any thread.
  void send(std::string frame);
  // Ends the connection; onEnded then runs with "closed". From any thread.
  void close();

 private:
  using Socket = asio::local::stream_protocol::socket;
  DaemonControlConnection(std::shared_ptr<SerialQueue> io, std::string socketPath, uid_t daemonUid,
                          size_t maxQueuedFrames, Callbacks callbacks);

  void connect();
  asio::awaitable<void> readLoop();
  void writeNext();
  void end(const std::string& reason);

  const std::shared_ptr<SerialQueue> io_;
  const std::string socketPath_;
  const uid_t daemonUid_;
  const size_t maxQueuedFrames_;
  const Callbacks callbacks_;
  Socket socket_;
  std::deque<std::string> outbox_;
  bool connected_ = false;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace velmora
