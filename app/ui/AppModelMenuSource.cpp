/*
 * Reads the model and the optional daemon client into one value for the panel and passes the
 * panel's commands to the model alone.
 */
#include "app/ui/AppModelMenuSource.h"

#include "app/connection/AppModel.h"
#include "app/connection/AppModelSnapshot.h"
#include "app/connection/daemon/DaemonTunnelController.h"

namespace velmora {

AppModelMenuSource::AppModelMenuSource(std::shared_ptr<AppModel> model,
                                       std::shared_ptr<DaemonTunnelController> daemon)
    : model_(std::move(model)), daemon_(std::move(daemon)) {}

MenuBarValues AppModelMenuSource::values() const {
  // Without a daemon client the tunnel counts as down and has no error.
  if (!daemon_) return {snapshotOf(*model_), false, std::nullopt};
  return {snapshotOf(*model_), daemon_->isUp(), daemon_->lastError()};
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
  // Keeps both registrations in one object, so the caller holds them for the same time. The
  // daemon's part stays default-constructed when there is no daemon client.
  struct Both {
    AppModel::ObserverToken model;
    DaemonTunnelController::Subscription daemon;
  };
  auto both = std::make_shared<Both>();
  // The model announces a change before it stores the value; the scene reads the
  // values later, in a turn of its own.
  both->model = model_->addObserver([onChange](AppModel::Property) { onChange(); });
  if (daemon_) both->daemon = daemon_->observe(onChange);
  return both;
}

}  // namespace velmora
