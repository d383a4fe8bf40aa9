#include "daemon/TunnelManager.h"

#include <unistd.h>

#include "daemon/system/DaemonLog.h"

namespace velmora {

std::shared_ptr<TunnelManager> TunnelManager::create(Options options) {
  // The constructor is private, so std::make_shared cannot call it.
  auto manager = std::shared_ptr<TunnelManager>(new TunnelManager(std::move(options)));
  // Nothing runs on the queue yet: the first status is built here.
  manager->publishStatus();
  return manager;
}

void TunnelManager::publishStatus() {
  // Built before the lock is taken, so readers wait only for the move and not for the lifecycle to
  // be queried.
  auto status = statusJSON();
  const std::lock_guard<std::mutex> lock(statusMutex_);
  latestStatus_ = std::move(status);
}

DaemonStatus TunnelManager::latestStatus() const {
  const std::lock_guard<std::mutex> lock(statusMutex_);
  return latestStatus_;
}

TunnelManager::TunnelManager(Options options)
    : options_(std::move(options)),
      queue_(SerialQueue::create("velmora.daemon.tunnel", SerialQueue::Kind::dedicated,
                                 options_.clock)) {}

TunnelLifecycle& TunnelManager::lifecycle() {
  if (!lifecycle_) {
    lifecycle_ = TunnelLifecycle::create(
        queue_, options_.makeResources,
        [](const std::string& text) { logPrefixed(text, "[lifecycle] "); },
        options_.requestEngineStop);
    // lifecycle_ is already assigned here, so publishStatus(), which comes back through
    // lifecycle(), finds it and does not create a second one.
    lifecycle_->setOnChange([this] { publishStatus(); });
  }
  return *lifecycle_;
}

Result<void, std::string> TunnelManager::start() {
  // Both repairs finish before anyone can connect.
  SystemRoutes(options_.routeStatePath, [](const std::string& t) {
    logPrefixed(t, "[routes] ");
  }).restoreStaleState();
  SystemDNSStore(
      "VelmoraDaemon", [](const std::string& t) { logPrefixed(t, "[scdns] "); }, runCommand,
      options_.dnsPaths)
      .sweepStale();
  auto listener = ControlServer::start(options_.control, weak_from_this());
  if (!listener) return fail(listener.error());
  // Keeps the server alive, since its destructor stops it. The server holds only a weak pointer
  // back, so the two do not form a cycle.
  xpcListener_ = listener.value();
  daemonLog("[xpc] listening on com.velmora.connect.daemon.xpc");
  return {};
}

bool TunnelManager::applyConfig(ControlClientId client, const DaemonConfig& config) {
  if (!config.scopedRoutesValid()) return false;
  // The port is not checked here: one outside 1...65535 fails the SOCKS check.
  queue_->async([weakSelf = weak_from_this(), client, config] {
    if (auto self = weakSelf.lock()) self->applyOnQueue(client, config);
  });
  return true;
}

void TunnelManager::status(std::function<void(std::optional<DaemonStatus>)> reply) {
  reply(latestStatus());
}

void TunnelManager::clientGone(ControlClientId client) {
  // The queue is serial, so this runs after any configuration the same client sent before it went
  // away.
  queue_->async([weakSelf = weak_from_this(), client] {
    if (auto self = weakSelf.lock()) self->releaseOrphanedTunnel(client);
  });
}

void TunnelManager::applyOnQueue(ControlClientId client, const DaemonConfig& config) {
  // The latest request decides. If client 3 enables capture and client 5 then does so too, 5 is
  // the owner and the end of 3 changes nothing; a disabling request from either clears the owner.
  owner_ = config.enabled ? std::optional<ControlClientId>(client) : std::nullopt;
  lifecycle().apply(config);
}

DaemonStatus TunnelManager::statusJSON() {
  auto& lc = lifecycle();
  const bool up = lc.phase() == TunnelLifecycle::Phase::up;
  const auto& session = lc.session();
  const DaemonConfig* running = up && session ? &session->config : nullptr;
  DaemonStatus status;
  status.up = up;
  status.phase = phaseName(lc.phase());
  status.error = lc.lastError().value_or("");
  if (session) status.utun = session->resources->interfaceName().value_or("");
  if (running) {
    status.socksPort = running->socksPort;
    status.scopedRoutes = running->scopedRoutes;
    status.fullCapture = running->scopedRoutes.empty();
    status.dns = running->dnsOn();
  }
  status.pid = static_cast<int32_t>(::getpid());
  return status;
}

void TunnelManager::releaseOrphanedTunnel(ControlClientId client) {
  // An empty owner_ compares unequal to every id, so this also returns when nobody owns the
  // tunnel.
  if (owner_ != client) return;
  owner_.reset();
  daemonLog("[xpc] controlling app is gone — disabling the orphaned tunnel");
  lifecycle().apply(DaemonConfig::disabled());
}

void TunnelManager::disable() {
  lifecycle().apply(DaemonConfig::disabled());
}

}  // namespace velmora
