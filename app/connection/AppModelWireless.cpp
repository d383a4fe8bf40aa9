// The peer-to-peer Wi-Fi transports (awdl, awdlMux) and the hotspot transport.
#include "app/connection/AppModel.h"
#include "platform/UserDefaults.h"

namespace velmora {

// The wireless transports are built with the service-discovery layer; until then a
// connect in these modes starts nothing and its countdown gives up.
void AppModel::startAWDL() {}
void AppModel::startAWDLMux() {}
void AppModel::startHotspot() {}

void AppModel::requestNewPairingCode() {
  log("[Hotspot] new pairing code requested");
  UserDefaults& defaults = UserDefaults::standard();
  defaults.remove(HotspotPairing::tokenKey);
  defaults.remove("HotspotPairingPortT");
  defaults.remove("HotspotPairingPortU");
  if (isForwarding_ && transportMode_ == TransportMode::hotspot) {
    disconnect();
    connect();
  }
}

}  // namespace velmora
