#pragma once
// AppModelSnapshot: the model's published properties at one moment, in the model's
// order. The menu and the diagnostics both read the model through it. Taken on the
// main queue; a plain value from then on.
#include <cstdint>
#include <optional>
#include <string>

#include "app/connection/TransportMode.h"
#include "app/transport/USBDevice.h"

namespace velmora {

class AppModel;

struct AppModelSnapshot {
  std::optional<USBDevice> device;
  bool isForwarding = false;
  std::int64_t activeConnections = 0;
  std::int64_t totalConnections = 0;
  std::int64_t totalBytes = 0;
  std::string portText = "1082";
  std::optional<std::string> error;
  TransportMode transportMode = TransportMode::usbMux;
  bool awdlPeerFound = false;
  bool transportReady = false;
  std::optional<std::int64_t> connectCountdown;
  bool hasActiveNetwork = true;
  HelperInstallStatus helperState;
  std::optional<std::string> hotspotCode;
  WiFiLinkKind wifiLink = WiFiLinkKind::regular;

  bool operator==(const AppModelSnapshot&) const = default;
};

// Main queue only.
AppModelSnapshot snapshotOf(const AppModel& model);

}  // namespace velmora
