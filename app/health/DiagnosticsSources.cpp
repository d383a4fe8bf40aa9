/*
 * Copies the state that the diagnostics need out of the application model and the daemon client
 * into plain values. The reader functions lock their source anew on each call, so a step that
 * reads late sees the state of that moment. The model values also carry the secrets taken from the
 * hotspot code, if there is one.
 */
#include "app/health/DiagnosticsSources.h"

#include "app/connection/AppModel.h"
#include "app/connection/AppModelSnapshot.h"
#include "app/connection/daemon/DaemonTunnelController.h"

namespace velmora {

// The whole code goes first and its token second, the order `Diagnostics::hideSecrets` needs to
// mask the full code before its part.
std::vector<std::string> pairingSecrets(const std::string& code) {
  if (code.empty()) return {};
  std::vector<std::string> secrets{code};
  const std::size_t key = code.find("k=");
  if (key != std::string::npos) {
    const std::size_t end = code.find(';', key);
    // The token runs from behind "k=" to the next semicolon, or to the end if there is none. In
    // "x=1;k=abc;y=2" `key` is 4 and `end` is 9, so 3 characters from index 6 give "abc".
    const std::string token =
        code.substr(key + 2, end == std::string::npos ? std::string::npos : end - key - 2);
    if (!token.empty()) secrets.push_back(token);
  }
  return secrets;
}

DiagnosticsModelValues diagnosticsModelValues(const AppModelSnapshot& model,
                                              std::shared_ptr<MuxForwarder> forwarder) {
  DiagnosticsModelValues values;
  values.portText = model.portText;
  values.isForwarding = model.isForwarding;
  values.transportReady = model.transportReady;
  values.transportMode = std::string(rawValue(model.transportMode));
  values.wifiLink = std::string(caseName(model.wifiLink));
  values.forwarder = diagnosticsForwarder(std::move(forwarder));
  if (model.hotspotCode) values.secrets = pairingSecrets(*model.hotspotCode);
  return values;
}

Diagnostics::ModelReader diagnosticsModelReader(std::weak_ptr<AppModel> model) {
  return [model = std::move(model)] {
    const auto strong = model.lock();
    return strong ? diagnosticsModelValues(snapshotOf(*strong), strong->muxForwarder())
                  : DiagnosticsModelValues{};
  };
}

DiagnosticsDaemonValues diagnosticsDaemonValues(const DaemonTunnelController& client) {
  DiagnosticsDaemonValues values;
  values.lastStatusAt = client.lastStatusAt();
  values.isUp = client.isUp();
  values.fullCapture = client.fullCapture();
  values.utun = client.utun();
  values.dns = client.dns();
  values.lastError = client.lastError();
  return values;
}

std::function<DiagnosticsDaemonValues()> diagnosticsDaemonReader(
    std::weak_ptr<DaemonTunnelController> client) {
  return [client = std::move(client)] {
    const auto strong = client.lock();
    return strong ? diagnosticsDaemonValues(*strong) : DiagnosticsDaemonValues{};
  };
}

}  // namespace velmora
