// Connect, disconnect, the connect countdown, the stop sequence and the quit handler.
#include "app/connection/AppModel.h"

#include "app/connection/HotspotSession.h"
#include "app/connection/TransportSessions.h"

namespace velmora {

using namespace std::chrono_literals;

void AppModel::connect() {
  assign(Property::error, error_, std::nullopt);
  log("[UI] connect transport=" + std::string(rawValue(transportMode_)) +
      " daemon=" + environment_.daemon->installStatusName());
  fullCapturePort_ = proxyPort();
  startTransport();
  startConnectCountdown();
}

void AppModel::requestNewPairingCode() {
  log("[Hotspot] new pairing code requested");
  HotspotSession::forgetPairing(environment_.userDefaults());
  if (isForwarding_ && transportMode_ == TransportMode::hotspot) {
    disconnect();
    connect();
  }
}

void AppModel::disconnect() {
  log("[UI] disconnect transport=" + std::string(rawValue(transportMode_)));
  stopAll();
}

void AppModel::startTransport() {
  sessionWantsUp_ = true;
  session_ = transportKind(transportMode_).make();
  // The session holds the model weakly, as the context it reports to.
  session_->start(
      std::shared_ptr<TransportContext>(shared_from_this(), static_cast<TransportContext*>(this)));
  startStallWatchdog();
}

void AppModel::startConnectCountdown() {
  if (connectWatchdog_.valid()) return;
  assign(Property::connectCountdown, connectCountdown_,
         transportKind(transportMode_).countdownSeconds);
  connectWatchdog_ = every(1s, [](AppModel& self) { self.connectCountdownTick(); });
}

void AppModel::connectCountdownTick() {
  const bool up = transportReady_ && environment_.daemon->isUp();
  if (sessionWantsUp_ && !up) {
    const std::int64_t n = connectCountdown_.value_or(1) - 1;
    assign(Property::connectCountdown, connectCountdown_, n);
    if (n <= 0) {
      log("[Connect] countdown reached 0, still not connected — auto-disconnecting back to "
          "Connect state");
      stopAll();
      assign(Property::error, error_, std::string(giveUpText));
    }
    return;
  }
  cancelTimer(connectWatchdog_);
  assign(Property::connectCountdown, connectCountdown_, std::nullopt);
}

void AppModel::stopAll() {
  // Nothing is wanted any more, so that no late report starts a recovery; no rebuild and
  // no countdown stay pending.
  sessionWantsUp_ = false;
  fullCapturePort_.reset();
  reconnect_.reset();
  cancelTimer(connectWatchdog_);
  assign(Property::connectCountdown, connectCountdown_, std::nullopt);
  if (auto watchdog = std::exchange(stallWatchdog_, nullptr)) watchdog->stop();
  disableCapture();
  // The transport stops its proxy, channels, listeners, browsers and timers, and lets go.
  if (auto session = std::exchange(session_, nullptr)) session->stop();
  assign(Property::hotspotCode, hotspotCode_, std::nullopt);
  assign(Property::isForwarding, isForwarding_, false);
  assign(Property::transportReady, transportReady_, false);
  cancelTimer(statsTimer_);
  assign(Property::activeConnections, activeConnections_, 0);
  assign(Property::totalConnections, totalConnections_, 0);
  assign(Property::totalBytes, totalBytes_, 0);
  assign(Property::awdlPeerFound, awdlPeerFound_, false);
  // The desktop's proxy setting and the state file go last; their failures are not reported.
  if (environment_.disableSystemSOCKSProxy) (void)environment_.disableSystemSOCKSProxy();
  if (environment_.removeStateFile) environment_.removeStateFile();
}

void AppModel::handleWillTerminate() {
  if (isForwarding_ || environment_.daemon->isUp()) {
    log("[UI] quitting while connected — releasing capture");
    sessionWantsUp_ = false;
    environment_.daemon->disableBeforeExit();
  }
  environment_.flushLog();
}

void AppModel::startStallWatchdog() {
  if (auto watchdog = std::exchange(stallWatchdog_, nullptr)) watchdog->stop();
  if (!isForwarding_) return;
  if (environment_.makeStallWatchdog) stallWatchdog_ = environment_.makeStallWatchdog(*this);
}

}  // namespace velmora
