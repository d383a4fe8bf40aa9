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
  if (const auto make = transportKind(transportMode_).make) {
    session_ = make();
    // The session holds the model weakly, as the context it reports to.
    session_->start(std::shared_ptr<TransportContext>(shared_from_this(),
                                                      static_cast<TransportContext*>(this)));
    startStallWatchdog();
    return;
  }
  session_.reset();
  switch (transportMode_) {
    case TransportMode::usb:
    case TransportMode::usbMux:
      break;
    case TransportMode::awdl:
      startAWDL();
      break;
    case TransportMode::awdlMux:
      break;
    case TransportMode::hotspot:
      break;
  }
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
  // 1-3: nothing is wanted any more, so no late report starts a recovery.
  sessionWantsUp_ = false;
  fullCapturePort_.reset();
  reconnect_.reset();
  cancelTimer(connectWatchdog_);
  assign(Property::connectCountdown, connectCountdown_, std::nullopt);
  // 4
  if (auto watchdog = std::exchange(stallWatchdog_, nullptr)) watchdog->stop();
  // 5
  disableCapture();
  // The transport lets go of everything it holds.
  if (auto session = std::exchange(session_, nullptr)) session->stop();
  // 6-7
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) forwarder->stop();
  // 8-9
  // 10-12: cancel hops onto each client's own queue.
  for (const auto& client : std::exchange(fwdMuxClientsT_, {})) client->cancel();
  if (auto client = std::exchange(fwdMuxClientU_, nullptr)) client->cancel();
  fwdMuxReadyT_.clear();
  // 13
  // 14
  if (auto browser = std::exchange(fwdMuxBrowserT_, nullptr)) browser->cancel();
  if (auto browser = std::exchange(fwdMuxBrowserU_, nullptr)) browser->cancel();
  fwdMuxResultsT_.clear();
  fwdMuxResultsU_.clear();
  // 15
  fwdMuxTcpEndpoint_.reset();
  fwdMuxUdpEndpoint_.reset();
  fwdMuxIface_.reset();
  fwdMuxDialed_ = false;
  fwdMuxDeferredProxyPort_.reset();
  // 16-18
  assign(Property::hotspotCode, hotspotCode_, std::nullopt);
  // 19-22
  assign(Property::isForwarding, isForwarding_, false);
  assign(Property::transportReady, transportReady_, false);
  cancelTimer(statsTimer_);
  assign(Property::activeConnections, activeConnections_, 0);
  assign(Property::totalConnections, totalConnections_, 0);
  assign(Property::totalBytes, totalBytes_, 0);
  assign(Property::awdlPeerFound, awdlPeerFound_, false);
  // 23-24: failures are not reported.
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
