/*
 * Assembles the real services that the application model runs on. A thin adapter puts the shared
 * daemon controller behind the DaemonControl interface by forwarding its calls, and standard
 * combines it with the settings clean-up, service discovery and a path monitor factory. Fields
 * that standard does not set keep their defaults, and the header names the fallback for them.
 */
#include "app/connection/AppModelEnvironment.h"

#include "app/connection/cleanup/LeftoverCleanup.h"
#include "app/connection/log/AppLog.h"
#include "platform/discovery/AvahiServiceDiscovery.h"

namespace velmora {
namespace {

class TunnelControllerControl final : public DaemonControl {
 public:
  explicit TunnelControllerControl(std::shared_ptr<DaemonTunnelController> client)
      : client_(std::move(client)) {}
  void apply(bool enabled, std::int64_t socksPort, std::vector<std::string> scopedRoutes,
             bool dns) override {
    client_->apply(enabled, socksPort, std::move(scopedRoutes), dns);
  }
  bool isUp() const override { return client_->isUp(); }
  bool fullCapture() const override { return client_->fullCapture(); }
  bool dns() const override { return client_->dns(); }
  std::string installStatusName() const override { return toString(client_->installStatus()); }
  void disableBeforeExit() override { client_->disableBeforeExit(); }

 private:
  const std::shared_ptr<DaemonTunnelController> client_;
};

}  // namespace

std::shared_ptr<DaemonControl> makeDaemonControl(std::shared_ptr<DaemonTunnelController> client) {
  return std::make_shared<TunnelControllerControl>(std::move(client));
}

AppModelEnvironment AppModelEnvironment::standard(std::shared_ptr<MainQueue> mainQueue) {
  AppModelEnvironment environment;
  auto client = DaemonTunnelController::shared();
  // An existing shared controller is reused, and one is made on this queue only if there is none.
  // The queue is passed as a copy because it is moved into the environment right after; later code
  // must read it from there.
  if (!client) client = DaemonTunnelController::makeShared(mainQueue);
  environment.mainQueue = std::move(mainQueue);
  environment.daemon = makeDaemonControl(std::move(client));
  // Reduces the result to an error code: success becomes an empty code and its value is dropped.
  environment.removeShellHooks = [] {
    auto result = velmora::removeShellHooks();
    return result ? std::error_code() : result.error();
  };
  environment.disableSystemSOCKSProxy = [] { return velmora::disableSystemSOCKSProxy(); };
  environment.removeStateFile = [] { velmora::removeStateFile(); };
  environment.discovery = AvahiServiceDiscovery::create(
      environment.mainQueue, [](const std::string& line) { appLog(line); });
  environment.makePathMonitor = [](PathMonitorKind kind) {
    return kind == PathMonitorKind::allInterfaces ? PathMonitor::allInterfaces()
                                                  : PathMonitor::wifi();
  };
  return environment;
}

}  // namespace velmora
