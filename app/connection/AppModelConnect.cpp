// Connect, disconnect, the connect countdown, the stop sequence and the quit handler.
#include "app/connection/AppModel.h"

#include "app/connection/HotspotSession.h"
#include "app/connection/TransportSessions.h"

namespace velmora {

using namespace std::chrono_literals;

void AppModel::connect() {
  // Cleared before the transport starts, because a session may report its failure from within
  // start and that text must survive.
  assign(Property::error, published_.error, std::nullopt);
  log("[UI] connect transport=" + std::string(rawValue(published_.transportMode)) +
      " daemon=" + environment_.daemon->installStatusName());
  // Set before startTransport: a session that is up at once makes report enable capture during
  // start, and that happens only when this port is present.
  fullCapturePort_ = proxyPort();
  startTransport();
  startConnectCountdown();
}

void AppModel::requestNewPairingCode() {
  log("[Hotspot] new pairing code requested");
  // Forgotten before the reconnect, so that the new session starts without the old pairing.
  HotspotSession::forgetPairing(environment_.userDefaults());
  if (published_.isForwarding && published_.transportMode == TransportMode::hotspot) {
    disconnect();
    connect();
  }
}

void AppModel::disconnect() {
  log("[UI] disconnect transport=" + std::string(rawValue(published_.transportMode)));
  stopAll();
}

void AppModel::startTransport() {
  sessionWantsUp_ = true;
  // Stored before start is called, because report drops anything that does not come from the
  // session held in session_.
  session_ = transportKind(published_.transportMode).make();
  // The session holds the model weakly, as the context it reports to.
  session_->start(
      std::shared_ptr<TransportContext>(shared_from_this(), static_cast<TransportContext*>(this)));
  startStallWatchdog();
}

void AppModel::startConnectCountdown() {
  // A countdown already running goes on from where it is: a channel lost with 7 seconds left does
  // not get the full time again.
  if (connectWatchdog_.valid()) return;
  assign(Property::connectCountdown, published_.connectCountdown,
         transportKind(published_.transportMode).countdownSeconds);
  connectWatchdog_ = every(1s, [](AppModel& self) { self.connectCountdownTick(); });
}

void AppModel::connectCountdownTick() {
  // Connected takes both halves: the transport's channel is ready and the daemon's last status
  // says capture is up.
  const bool up = published_.transportReady && environment_.daemon->isUp();
  if (sessionWantsUp_ && !up) {
    // Starting from 3, the ticks store 2, 1 and 0, and the third one gives up. A missing value
    // counts as 1 and gives up at once.
    const std::int64_t n = published_.connectCountdown.value_or(1) - 1;
    assign(Property::connectCountdown, published_.connectCountdown, n);
    if (n <= 0) {
      log("[Connect] countdown reached 0, still not connected — auto-disconnecting back to "
          "Connect state");
      stopAll();
      // Set after stopAll, so that the text is announced when the connection state is already back
      // to idle.
      assign(Property::error, published_.error, std::string(giveUpText));
    }
    return;
  }
  cancelTimer(connectWatchdog_);
  assign(Property::connectCountdown, published_.connectCountdown, std::nullopt);
}

void AppModel::stopAll() {
  // Nothing is wanted any more, so that no late report starts a recovery; no rebuild and
  // no countdown stay pending.
  sessionWantsUp_ = false;
  fullCapturePort_.reset();
  reconnect_.reset();
  cancelTimer(connectWatchdog_);
  assign(Property::connectCountdown, published_.connectCountdown, std::nullopt);
  if (auto watchdog = std::exchange(stallWatchdog_, nullptr)) watchdog->stop();
  // Capture off is requested before the session stops its proxy, so the request to release traffic
  // goes out ahead of the listener's end.
  disableCapture();
  // The transport stops its proxy, channels, listeners, browsers and timers, and lets go.
  if (auto session = std::exchange(session_, nullptr)) session->stop();
  assign(Property::hotspotCode, published_.hotspotCode, std::nullopt);
  assign(Property::isForwarding, published_.isForwarding, false);
  assign(Property::transportReady, published_.transportReady, false);
  cancelTimer(statsTimer_);
  // Zeroed by hand, because pollStats keeps the last values when there is no session.
  assign(Property::activeConnections, published_.activeConnections, 0);
  assign(Property::totalConnections, published_.totalConnections, 0);
  assign(Property::totalBytes, published_.totalBytes, 0);
  assign(Property::awdlPeerFound, published_.awdlPeerFound, false);
  // The desktop's proxy setting and the state file go last; their failures are not reported.
  if (environment_.disableSystemSOCKSProxy) (void)environment_.disableSystemSOCKSProxy();
  if (environment_.removeStateFile) environment_.removeStateFile();
}

void AppModel::handleWillTerminate() {
  // Either sign is enough: capture may still be up in the daemon when no transport is forwarding.
  if (published_.isForwarding || environment_.daemon->isUp()) {
    log("[UI] quitting while connected — releasing capture");
    sessionWantsUp_ = false;
    environment_.daemon->disableBeforeExit();
  }
  // Flushed last and in either case, so that the lines logged above are included.
  environment_.flushLog();
}

void AppModel::startStallWatchdog() {
  if (auto watchdog = std::exchange(stallWatchdog_, nullptr)) watchdog->stop();
  // The session must have reported forwarding by now, which it can do from within start; otherwise
  // the connection gets no watchdog here.
  if (!published_.isForwarding) return;
  if (environment_.makeStallWatchdog) stallWatchdog_ = environment_.makeStallWatchdog(*this);
}

}  // namespace velmora
