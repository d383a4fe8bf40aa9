/*
 * Builds and takes down the parts of one capture session around a tunnel interface. prepare opens
 * the interface, gives it its address and mtu and writes the engine's configuration file;
 * startEngine then runs the engine on its worker with that file and descriptor. Routes and system
 * DNS are installed under the interface name that prepare stored, and system DNS also needs the
 * port of a proxy already started by startDNS. teardown closes the descriptor and forgets the
 * name, after which both installs are refused.
 */
#include "daemon/DaemonTunnelResources.h"

#include "daemon/engine/UtunOpener.h"
#include "daemon/engine/hev-socks5-tunnel.h"
#include "daemon/system/DaemonLog.h"
#include "daemon/system/RootFile.h"
#include "platform/Process.h"

namespace velmora {

namespace {

// The two ends of the point-to-point link, set on the interface in prepare.
constexpr const char* localAddress = "10.255.0.1";
constexpr const char* peerAddress = "10.255.0.2";

}  // namespace

// Builds the parts without opening the interface. The later members read settings_ and not the
// parameter, which has been moved from by then; this works because settings_ is declared before
// them in the class.
DaemonTunnelResources::DaemonTunnelResources(DaemonConfig config, DaemonResourceSettings settings)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      worker_(SerialQueue::create("velmora.daemon.hev", SerialQueue::Kind::dedicated)),
      socksCheck_(SocksReadinessCheck::create()),
      dnsProxy_(std::make_unique<DNSProxy>(
          settings_.dns, [](const std::string& text) { logPrefixed(text, "[dns] "); })),
      dnsStore_(
          "VelmoraDaemon", [](const std::string& text) { logPrefixed(text, "[scdns] "); },
          runCommand, settings_.dnsPaths),
      routes_(settings_.routeStatePath,
              [](const std::string& text) { logPrefixed(text, "[routes] "); }) {}

DaemonTunnelResources::~DaemonTunnelResources() = default;

void DaemonTunnelResources::checkSocks(Ready onReady, Failure onFailure) {
  // A message means the check failed and is passed on as the reason; no message means the proxy is
  // ready. The callback holds only the two handlers, not this object.
  socksCheck_->start(config_.socksPort,
                     [onReady = std::move(onReady),
                      onFailure = std::move(onFailure)](const std::optional<std::string>& message) {
                       if (message) {
                         onFailure(*message);
                       } else {
                         onReady();
                       }
                     });
}

int DaemonTunnelResources::runProcess(const std::string& path,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult r = runCommand(argv);
  if (r.status == -1) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    daemonLog("exec " + path + " " + joined + " failed: " + r.launchError);
  }
  return r.status;
}

// Stops at the first step that fails and undoes nothing: the descriptor and name stored so far
// stay until teardown.
Result<void, DaemonError> DaemonTunnelResources::prepare() {
  auto utun = openUtun();
  if (!utun)
    return fail(DaemonError{utun.error().domain, utun.error().code, utun.error().description});
  // Ownership is taken at once, so the early returns below cannot leak the descriptor.
  fd_.reset(utun->fd);
  interfaceName_ = utun->name;
  const std::string& name = utun->name;
  const std::string ip = ipToolPath();
  // The empty name is tested first, so the ip tool is never run without a device.
  if (name.empty() ||
      runProcess(ip, {"addr", "add", localAddress, "peer", peerAddress, "dev", name}) != 0) {
    return fail(daemonError("Failed to configure tunnel interface."));
  }

  const Tuning tuning = loadTuning(daemonLog, settings_.tuningPath);
  daemonLog("[tuning] effective: mtu=" + std::to_string(tuning.mtu) +
            " tcp-buffer-size=" + std::to_string(tuning.tcpBufferSize) +
            " max-session-count=" + std::to_string(tuning.maxSessionCount) +
            " filter-aaaa=" + std::to_string(tuning.filterAAAA) +
            " filter-https-rr=" + std::to_string(tuning.filterHTTPSRR));

  // The engine's mtu is also the link's, so the kernel never hands the engine a
  // packet larger than its buffer.
  if (runProcess(ip, {"link", "set", "dev", name, "mtu", std::to_string(tuning.mtu), "txqueuelen",
                      std::to_string(settings_.txQueueLength), "up"}) != 0) {
    return fail(daemonError("Failed to configure tunnel interface."));
  }

  // The returned path can differ from the one asked for. The engine's configuration must get the
  // returned one, which is why engineLog and not the setting goes into the values below.
  const std::string engineLog = prepareEngineLog(settings_.engineLogPath);
  if (engineLog != settings_.engineLogPath) {
    daemonLog("WARN: cannot open the engine log " + settings_.engineLogPath +
              "; the engine logs to standard error");
  }
  // The folder has to exist before the configuration is written into it.
  if (auto folder = prepareRootFolder(folderOf(settings_.configPath)); !folder) {
    return fail(daemonError(folder.error()));
  }
  EngineConfigValues values;
  values.interfaceName = name;
  values.mtu = tuning.mtu;
  values.socksPort = config_.socksPort;
  values.tcpBufferSize = tuning.tcpBufferSize;
  values.maxSessionCount = tuning.maxSessionCount;
  values.logFile = engineLog;
  return writeEngineConfig(settings_.configPath, values);
}

// The second load passes no logger, unlike the one in prepare. A tuning file changed between the
// two calls affects the DNS filter but not the engine.
void DaemonTunnelResources::startDNS(Ready onReady, Failure onFailure) {
  // Read again: the values of prepare are not kept.
  const auto types = dnsFilteredTypes(loadTuning({}, settings_.tuningPath));
  dnsProxy_->setFilteredTypes(types);
  // 28 is the AAAA record type, 64 SVCB and 65 HTTPS. The last two share one word, which says
  // filtered only when both are: with 28 and 65 alone, the line reads AAAA filtered, HTTPS/SVCB
  // served.
  daemonLog(std::string("[dns] IPv6 leak protection: AAAA ") +
            (types.count(28) ? "filtered" : "served") + ", HTTPS/SVCB " +
            (types.count(65) && types.count(64) ? "filtered" : "served"));
  // The filter is set before the start, so it already holds for the first query.
  dnsProxy_->start(std::move(onReady), std::move(onFailure));
}

void DaemonTunnelResources::engineReady(void* context) {
  if (context) static_cast<EngineCallback*>(context)->ready();
}

// The engine call returns only when the engine ends, so onReady comes from within it through
// engineReady, and onExit after it, on the worker, with the engine's code. The worker gets the
// descriptor's bare number; fd_ remains the owner.
void DaemonTunnelResources::startEngine(Ready onReady, Exit onExit) {
  // Only values cross to the worker: it must not keep the resources alive.
  worker_->async([fd = fd_.get(), configPath = settings_.configPath, onReady = std::move(onReady),
                  onExit = std::move(onExit)] {
    // Lives in this frame for the whole blocking call, so the raw pointer given to the engine
    // stays valid while it runs.
    auto callback = std::make_unique<EngineCallback>(EngineCallback{onReady});
    const int code = hev_socks5_tunnel_start_with_ready(
        configPath.c_str(), fd, &DaemonTunnelResources::engineReady, callback.get());
    daemonLog("HEV worker exited: " + std::to_string(code));
    onExit(code);
  });
}

Result<void, DaemonError> DaemonTunnelResources::installRoutes() {
  if (!interfaceName_) return fail(daemonError("Missing tunnel interface."));
  std::vector<SystemRoutes::Route> list;
  for (const auto& net : config_.scopedRoutes) list.push_back({net, *interfaceName_});
  if (list.empty()) list = {{"0.0.0.0/1", *interfaceName_}, {"128.0.0.0/1", *interfaceName_}};
  return routes_.install(list);
}

Result<void, DaemonError> DaemonTunnelResources::installDNS() {
  if (!interfaceName_) return fail(daemonError("Missing tunnel interface."));
  // The port is known only once the proxy listens, so startDNS must have succeeded before this.
  // The system is then pointed at that port on 127.0.0.1.
  const auto port = dnsProxy_->boundPort();
  if (!port) return fail(daemonError("DNS proxy is not listening."));
  return dnsStore_.install(*interfaceName_, {"127.0.0.1"}, *port);
}

void DaemonTunnelResources::removeDNS() {
  dnsStore_.remove();
}

void DaemonTunnelResources::restoreRoutes() {
  routes_.restoreStaleState();
}

void DaemonTunnelResources::stopDNSProxy() {
  dnsProxy_->stop();
}

// Leaves routes, system DNS and the DNS proxy alone; each has its own call above. Clearing the
// name makes a late installRoutes or installDNS fail instead of using an interface that is gone.
void DaemonTunnelResources::teardown() {
  socksCheck_->cancel();
  fd_.reset();
  interfaceName_.reset();
}

}  // namespace velmora
