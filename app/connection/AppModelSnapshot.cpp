#include "app/connection/AppModelSnapshot.h"

#include "app/connection/AppModel.h"

namespace velmora {

AppModelSnapshot snapshotOf(const AppModel& model) {
  AppModelSnapshot s;
  s.device = model.device();
  s.isForwarding = model.isForwarding();
  s.activeConnections = model.activeConnections();
  s.totalConnections = model.totalConnections();
  s.totalBytes = model.totalBytes();
  s.portText = model.portText();
  s.error = model.error();
  s.transportMode = model.transportMode();
  s.awdlPeerFound = model.awdlPeerFound();
  s.transportReady = model.transportReady();
  s.connectCountdown = model.connectCountdown();
  s.hasActiveNetwork = model.hasActiveNetwork();
  s.helperState = model.helperState();
  s.hotspotCode = model.hotspotCode();
  s.wifiLink = model.wifiLink();
  return s;
}

}  // namespace velmora
