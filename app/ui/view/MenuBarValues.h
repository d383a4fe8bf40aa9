#pragma once
// MenuBarValues: everything the menu reads: the application model's snapshot and two
// values of the daemon client. The view is a function of these values alone.
#include <optional>
#include <string>

#include "app/connection/AppModelSnapshot.h"

namespace velmora {

struct MenuBarValues : AppModelSnapshot {
  // From DaemonTunnelController.
  bool daemonIsUp = false;
  std::optional<std::string> daemonLastError;

  bool operator==(const MenuBarValues&) const = default;
};

}  // namespace velmora
