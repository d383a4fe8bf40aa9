/*
 * Adapts the app model and an optional daemon controller to what the menu bar needs: a snapshot of
 * values, commands passed on to the model, and one subscription that covers both sources.
 */
#include "app/ui/AppModelMenuSource.h"

#include "app/connection/AppModel.h"
#include "app/connection/daemon/DaemonTunnelController.h"

namespace velmora {

// The model must not be null, as it is used without a check; the daemon controller may be.
AppModelMenuSource::AppModelMenuSource(std::shared_ptr<AppModel> model,
                                       std::shared_ptr<DaemonTunnelController> daemon)
    : model_(std::move(model)), daemon_(std::move(daemon)) {}

MenuBarValues AppModelMenuSource::values() const {
  const AppModel& m = *model_;
  MenuBarValues v;
  v.isForwarding = m.isForwarding();
  v.transportReady = m.transportReady();
  v.transportMode = m.transportMode();
  v.hasDevice = m.device().has_value();
  v.awdlPeerFound = m.awdlPeerFound();
  v.hasActiveNetwork = m.hasActiveNetwork();
  v.helperState = m.helperState();
  v.hotspotCode = m.hotspotCode();
  v.wifiLink = m.wifiLink();
  v.connectCountdown = m.connectCountdown();
  v.activeConnections = m.activeConnections();
  v.totalConnections = m.totalConnections();
  v.totalBytes = m.totalBytes();
  v.error = m.error();
  // Without a daemon controller, the two daemon fields keep the defaults of MenuBarValues.
  if (daemon_) {
    v.daemonIsUp = daemon_->isUp();
    v.daemonLastError = daemon_->lastError();
  }
  return v;
}

void AppModelMenuSource::setTransportMode(TransportMode mode) {
  model_->setTransportMode(mode);
}
void AppModelMenuSource::connect() {
  model_->connect();
}
void AppModelMenuSource::disconnect() {
  model_->disconnect();
}
void AppModelMenuSource::requestNewPairingCode() {
  model_->requestNewPairingCode();
}

MenuBarSource::Subscription AppModelMenuSource::observe(std::function<void()> onChange) {
  struct Both {
    AppModel::ObserverToken model;
    DaemonTunnelController::Subscription daemon;
  };
  // Both tokens sit in one shared object that is returned as the subscription, so they are kept
  // and released together.
  auto both = std::make_shared<Both>();
  // The model announces a change before it stores the value; the scene reads the
  // values later, in a turn of its own.
  both->model = model_->addObserver([onChange](AppModel::Property) { onChange(); });
  // Without a daemon controller, its token stays default-constructed and only model changes reach
  // onChange.
  if (daemon_) both->daemon = daemon_->observe(onChange);
  return both;
}

}  // namespace velmora
