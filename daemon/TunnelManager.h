#pragma once
// The daemon's service object: turns capture requests into configurations for
// the tunnel lifecycle, answers status requests, and switches capture off when
// the connection that enabled it goes away (the owner rule). Its queue
// "velmora.daemon.tunnel" is dedicated, because the signal handlers wait on it
// with sync(); it owns the owner, the lifecycle and every status read.
#include <memory>
#include <mutex>
#include <optional>

#include "daemon/TunnelLifecycle.h"
#include "daemon/control/ControlHandler.h"
#include "daemon/control/ControlServer.h"
#include "daemon/system/SystemDNSStore.h"
#include "daemon/system/SystemRoutes.h"
#include "platform/Clock.h"

namespace velmora {

class TunnelManager : public ControlHandler, public std::enable_shared_from_this<TunnelManager> {
 public:
  struct Options {
    TunnelLifecycle::ResourceFactory makeResources;
    TunnelLifecycle::StopRequest requestEngineStop;
    std::shared_ptr<Clock> clock;  // tests pass a ManualClock
    // What the start-up self-heal restores, and where the control socket listens.
    std::string routeStatePath = defaultRouteStatePath;
    SystemDNSStorePaths dnsPaths;
    ControlServerSettings control;
  };

  static std::shared_ptr<TunnelManager> create(Options options);

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  // Once, on the main thread: repairs what a crashed run left behind (routes,
  // system DNS), then opens the control socket. An error text when it cannot listen.
  Result<void, std::string> start();

  bool applyConfig(ControlClientId client, const DaemonConfig& config) override;
  void status(std::function<void(std::optional<DaemonStatus>)> reply) override;
  void clientGone(ControlClientId client) override;

  // On the tunnel queue.
  void applyOnQueue(ControlClientId client, const DaemonConfig& config);
  // The status object (its nine keys), from the lifecycle and its session.
  DaemonStatus statusJSON();
  // The status as the tunnel queue last left it; from any thread, never waiting for the
  // queue (a lifecycle step, such as installing many routes, may hold it a while).
  DaemonStatus latestStatus() const;
  void releaseOrphanedTunnel(ControlClientId client);
  // Switches capture off; on the tunnel queue (the signal handlers sync onto it).
  void disable();
  // The connection that owns the tunnel, if any; on the tunnel queue.
  std::optional<ControlClientId> owner() const { return owner_; }

 private:
  explicit TunnelManager(Options options);
  TunnelLifecycle& lifecycle();

  Options options_;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<TunnelLifecycle> lifecycle_;  // created on first use
  std::optional<ControlClientId> owner_;
  std::shared_ptr<ControlServer> xpcListener_;
  mutable std::mutex statusMutex_;  // guards latestStatus_
  DaemonStatus latestStatus_;
  void publishStatus();
};

}  // namespace velmora
