#pragma once
// DaemonTunnelController: the application's one client of the capture daemon's
// control socket. Switches capture on and off, asks for the daemon's status once
// a second, and publishes what the last status said. Lives on the main queue:
// every call and every observer runs there; socket I/O runs on a queue of its own
// and hops back.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/contract/ControlFrame.h"
#include "daemon/contract/ControlMessage.h"
#include "daemon/contract/DaemonConfig.h"
#include "platform/MainQueue.h"

namespace velmora {

class DaemonTunnelController : public std::enable_shared_from_this<DaemonTunnelController> {
 public:
  // The desktop's service-registration status; the daemon is installed with the
  // package, so it is always `enabled`.
  enum class InstallStatus { notRegistered, enabled, requiresApproval, notFound };

  // The capture request, as the daemon reads it.
  using Config = DaemonConfig;

  struct Options {
    std::string socketPath = controlSocketPath;
    // The daemon must run as this user (SO_PEERCRED); root.
    uid_t daemonUid = 0;
    std::chrono::milliseconds pollInterval{1000};
    // A reply that has not come in this time marks the daemon down.
    std::chrono::milliseconds replyLimit{3000};
    std::chrono::milliseconds exitLimit{2000};
    // At most this many requests wait for their replies; more are not sent.
    size_t maxWaitingRequests = 8;
    // Where log lines go; appLog when empty.
    std::function<void(std::string_view)> log;
  };

  // The application's instance: made once by the entry point, on the main queue.
  static std::shared_ptr<DaemonTunnelController> makeShared(std::shared_ptr<MainQueue> mainQueue);
  // The instance makeShared made; null before.
  static std::shared_ptr<DaemonTunnelController> shared();

  // A controller of its own (tests); sends one status request at once and then
  // one per poll interval.
  static std::shared_ptr<DaemonTunnelController> create(std::shared_ptr<MainQueue> mainQueue,
                                                        Options options);
  ~DaemonTunnelController();

  // Capture on: (true, the proxy port, {}, true); off: (false, 1082, {}, false).
  // Enabling clears lastError at once. The reply is only logged; the outcome
  // shows in the next status. Capture switched on is sent again, once, over each
  // later connection that reaches a daemon, until capture is switched off.
  void apply(bool enabled, int64_t socksPort, std::vector<std::string> scopedRoutes, bool dns);
  // Sends capture off over a connection of its own and waits for the reply, at
  // most exitLimit. Blocks the main queue; the published state is not touched.
  void disableBeforeExit();

  // The published state, from the last status.
  bool isUp() const { return isUp_; }
  const std::string& utun() const { return utun_; }
  bool fullCapture() const { return fullCapture_; }
  bool dns() const { return dns_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  InstallStatus installStatus() const { return installStatus_; }
  // When the last status reply that was a JSON object arrived (the main queue's clock).
  std::optional<std::chrono::steady_clock::time_point> lastStatusAt() const {
    return lastStatusAt_;
  }

  // Requests sent whose replies have not come yet (nor timed out).
  size_t waitingRequests() const;

  // `onChange` runs on the main queue after each change of the published state,
  // for as long as the returned subscription is held.
  using Subscription = std::shared_ptr<void>;
  [[nodiscard]] Subscription observe(std::function<void()> onChange);

 private:
  struct Private;
  DaemonTunnelController(std::shared_ptr<MainQueue> mainQueue, Options options);

  void refreshStatus();
  void sendApply(const Config& config);
  // Numbers the request and sends it; false when it was not sent (too many wait for
  // replies).
  bool send(ControlRequest request);
  void connect();
  // A new connection reached the daemon: the wanted capture goes out again.
  void connectionMade();
  void connectionEnded(const std::string& reason);
  void replyTimedOut(int64_t id);
  void handleMessage(const std::string& body);
  // The status reply's object; none for null or anything that is no object.
  void handleStatusReply(const std::optional<DaemonStatus>& status);
  void handleRequestError(const std::string& description);
  void markDown();
  void notify();

  bool isUp_ = false;
  std::string utun_;
  bool fullCapture_ = false;
  bool dns_ = false;
  std::optional<std::string> lastError_;
  InstallStatus installStatus_ = InstallStatus::enabled;
  std::optional<std::chrono::steady_clock::time_point> lastStatusAt_;
  std::unique_ptr<Private> p_;
};

// "enabled", "notRegistered", ...
const char* toString(DaemonTunnelController::InstallStatus status);

}  // namespace velmora
