#pragma once
// What the diagnostics read of the application model and of the daemon client, both on
// the main queue. Each reader holds its source weakly and gives the empty values once
// the source is gone.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/health/Diagnostics.h"

namespace velmora {

class AppModel;
class DaemonTunnelController;
struct AppModelSnapshot;

// The model's snapshot and the forwarder of its running connection, as a run reads them.
DiagnosticsModelValues diagnosticsModelValues(const AppModelSnapshot& model,
                                              std::shared_ptr<MuxForwarder> forwarder);
Diagnostics::ModelReader diagnosticsModelReader(std::weak_ptr<AppModel> model);

DiagnosticsDaemonValues diagnosticsDaemonValues(const DaemonTunnelController& client);
std::function<DiagnosticsDaemonValues()> diagnosticsDaemonReader(
    std::weak_ptr<DaemonTunnelController> client);

// The pairing code and the token it carries: what must never reach a report or a log.
std::vector<std::string> pairingSecrets(const std::string& code);

}  // namespace velmora
