#pragma once
// MenuBarValues: everything the menu reads, copied from the application model and
// the daemon client. The view is a function of these values alone.
#include <cstdint>
#include <optional>
#include <string>

#include "app/connection/TransportMode.h"

namespace velmora {

struct MenuBarValues {
  // From AppModel.
  bool isForwarding = false;
  bool transportReady = false;
  TransportMode transportMode = TransportMode::usbMux;
  bool hasDevice = false;
  bool awdlPeerFound = false;
  bool hasActiveNetwork = true;
  HelperInstallStatus helperState;
  std::optional<std::string> hotspotCode;
  WiFiLinkKind wifiLink = WiFiLinkKind::regular;
  std::optional<std::int64_t> connectCountdown;
  std::int64_t activeConnections = 0;
  std::int64_t totalConnections = 0;
  std::int64_t totalBytes = 0;
  std::optional<std::string> error;
  // From DaemonTunnelController.
  bool daemonIsUp = false;
  std::optional<std::string> daemonLastError;

  bool operator==(const MenuBarValues&) const = default;
};

}  // namespace velmora
