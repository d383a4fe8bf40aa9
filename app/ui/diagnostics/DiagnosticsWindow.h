#pragma once
// DiagnosticsWindow: the one diagnostics window of the application. Every show()
// starts a run of the checks (a run already in progress goes on and nothing new
// starts); closing only hides the window. GUI thread only.
#include <functional>
#include <memory>
#include <string>

#include "app/health/Diagnostics.h"

class QWidget;

namespace velmora {

class DiagnosticsPanel;

class DiagnosticsWindow {
 public:
  // The process-wide window over Diagnostics::shared(); made on first use, never released.
  static DiagnosticsWindow& shared();

  // A window over `diagnostics` (tests; the application uses shared()).
  explicit DiagnosticsWindow(std::shared_ptr<Diagnostics> diagnostics);
  ~DiagnosticsWindow();
  DiagnosticsWindow(const DiagnosticsWindow&) = delete;
  DiagnosticsWindow& operator=(const DiagnosticsWindow&) = delete;

  // Creates and centres the window the first time (keeping `model` for Run Again), brings
  // it to the front and starts a run.
  void show(Diagnostics::ModelReader model);

  // None before the first show().
  QWidget* window() const;
  DiagnosticsPanel* panel() const { return panel_.get(); }

 private:
  const std::shared_ptr<Diagnostics> diagnostics_;
  std::unique_ptr<DiagnosticsPanel> panel_;
};

// Replaces the desktop clipboard's text (the environment's copyText). GUI thread.
void copyToClipboard(const std::string& text);

class DaemonTunnelController;
// Sets up Diagnostics::shared() with the machine's checks, `client`'s status and the
// desktop clipboard; call once on the GUI thread before the first show().
void configureDiagnostics(std::shared_ptr<MainQueue> main,
                          std::weak_ptr<DaemonTunnelController> client);

}  // namespace velmora
