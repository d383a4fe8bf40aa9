#pragma once
// What the panel's controls do; the application binds them to the model.
#include <functional>
#include <string>

#include "app/connection/TransportMode.h"

class QUrl;

namespace velmora {

struct MenuBarActions {
  // The picker: the one direct write into the model.
  std::function<void(TransportMode)> setTransportMode;
  // The connect button: disconnects while forwarding, else connects.
  std::function<void()> toggleConnection;
  std::function<void()> requestNewPairingCode;
  // "Diagnose…": opens the diagnostics window for this model.
  std::function<void()> openDiagnostics;
  std::function<void()> showLogFiles;
  std::function<void(const QUrl&)> openUrl;
  std::function<void()> quit;
};

}  // namespace velmora
