#pragma once
// The daemon's control service on a Unix stream socket (root-owned folder 0755,
// socket 0660 with the allowed group). Each connection passes the peer check at
// accept and the cap on connections (in all and per peer user, with a reserve for
// root), then speaks the framing of ControlFrame.h with every message checked against
// its sender. Refusals are logged once per burst, with a count. The acceptor runs on the
// pooled queue "velmora.daemon.xpc"; each connection has a pooled queue of its
// own, where its messages are decoded before the handler hops to its queue.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/contract/ControlFrame.h"
#include "daemon/control/ControlHandler.h"
#include "daemon/control/PeerCheck.h"
#include "platform/Clock.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"

namespace velmora {

struct ControlServerSettings {
  std::string socketPath = controlSocketPath;
  PeerPolicy policy;
  size_t maxConnections = 64;                     // more at once are closed at accept
  size_t maxPerUser = 8;                          // of one peer user other than root
  size_t reservedForRoot = 8;                     // of maxConnections, never taken by other users
  std::chrono::milliseconds frameDeadline{5000};  // for a frame that has begun
  std::chrono::milliseconds logBurst{10000};      // refusals are counted, not each logged
  std::chrono::milliseconds acceptPause{100};     // after an accept that failed
  std::shared_ptr<Clock> clock;                   // tests pass a ManualClock
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  // Creates the folder and socket and starts accepting; an error text when it cannot.
  static Result<std::shared_ptr<ControlServer>, std::string> start(
      ControlServerSettings settings, std::weak_ptr<ControlHandler> handler);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Closes the listener and every connection; from any thread but the server's queues.
  void stop();

 private:
  struct Impl;
  ControlServer(ControlServerSettings settings, std::weak_ptr<ControlHandler> handler);
  std::shared_ptr<Impl> impl_;  // shared with the accept loop, which may outlive the server
};

}  // namespace velmora
