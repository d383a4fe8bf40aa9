#include "app/connection/daemon/DaemonTunnelController.h"

namespace velmora {

const char* toString(DaemonTunnelController::InstallStatus status) {
  using S = DaemonTunnelController::InstallStatus;
  switch (status) {
    case S::notRegistered:
      return "notRegistered";
    case S::enabled:
      return "enabled";
    case S::requiresApproval:
      return "requiresApproval";
    case S::notFound:
      return "notFound";
  }
  return "enabled";
}

}  // namespace velmora
