/*
 * Connects the application's diagnostics hooks to the shared window, giving it the daemon client
 * on configuration and a reader over the model on show.
 */
#include "app/ui/program/ProgramDiagnostics.h"

#include "app/connection/daemon/DaemonTunnelController.h"
#include "app/health/DiagnosticsSources.h"
#include "app/ui/diagnostics/DiagnosticsWindow.h"

namespace velmora {

VelmoraConnectApp::Diagnostics programDiagnostics() {
  VelmoraConnectApp::Diagnostics diagnostics;
  diagnostics.configure = [](const std::shared_ptr<MainQueue>& mainQueue) {
    // Looked up when the hook runs, since the hooks are made before the daemon client exists.
    configureDiagnostics(mainQueue, DaemonTunnelController::shared());
  };
  diagnostics.show = [](const std::shared_ptr<AppModel>& model) {
    DiagnosticsWindow::shared().show(diagnosticsModelReader(model));
  };
  return diagnostics;
}

}  // namespace velmora
