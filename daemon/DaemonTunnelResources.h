#pragma once
// Everything one capture session owns: the utun interface, the engine
// configuration, the engine's worker, the SOCKS5 readiness check, the session's
// DNS proxy, its system DNS setting and its routes. Created per session by the
// lifecycle's factory and called only on the tunnel queue. Its worker
// "velmora.daemon.hev" is a dedicated thread, since the engine blocks it for
// the whole session.
#include <memory>
#include <optional>
#include <string>

#include "daemon/EngineConfigFile.h"
#include "daemon/SocksReadinessCheck.h"
#include "daemon/TuningFile.h"
#include "daemon/TunnelResources.h"
#include "daemon/contract/DaemonConfig.h"
#include "daemon/dns/DNSProxy.h"
#include "daemon/system/CommandRunner.h"
#include "daemon/system/SystemDNSStore.h"
#include "daemon/system/SystemRoutes.h"
#include "platform/UniqueFd.h"

namespace velmora {

// The files and settings a session uses; the defaults are the daemon's.
struct DaemonResourceSettings {
  DNSProxy::Settings dns;
  std::string tuningPath = tuningFilePath;
  std::string configPath = engineConfigPath;
  std::string engineLogPath = defaultEngineLogPath;
  std::string routeStatePath = defaultRouteStatePath;
  SystemDNSStorePaths dnsPaths;
  int txQueueLength = 5000;  // long enough that bursts into the engine are not dropped
};

class DaemonTunnelResources : public TunnelResources {
 public:
  DaemonTunnelResources(DaemonConfig config, DaemonResourceSettings settings = {});
  ~DaemonTunnelResources() override;

  std::optional<std::string> interfaceName() const override { return interfaceName_; }
  void checkSocks(Ready onReady, Failure onFailure) override;
  Result<void, DaemonError> prepare() override;
  void startDNS(Ready onReady, Failure onFailure) override;
  void startEngine(Ready onReady, Exit onExit) override;
  Result<void, DaemonError> installRoutes() override;
  Result<void, DaemonError> installDNS() override;
  void removeDNS() override;
  void restoreRoutes() override;
  void stopDNSProxy() override;
  void teardown() override;

  // Runs `path` with `args` and waits; its exit status, -1 (with an "exec"
  // log line) when it cannot be launched.
  static int runProcess(const std::string& path, const std::vector<std::string>& args);

  // The engine's ready callback: calls the EngineCallback behind `context`.
  static void engineReady(void* context);

  // The context handed to the engine for one run.
  struct EngineCallback {
    Ready ready;
  };

 private:
  const DaemonConfig config_;
  const DaemonResourceSettings settings_;
  std::shared_ptr<SerialQueue> worker_;
  std::shared_ptr<SocksReadinessCheck> socksCheck_;
  std::unique_ptr<DNSProxy> dnsProxy_;
  SystemDNSStore dnsStore_;
  SystemRoutes routes_;
  UniqueFd fd_;
  std::optional<std::string> interfaceName_;
};

}  // namespace velmora
