/*
 * Owns the diagnostics panel and starts a run each time it is shown. The panel is built by the
 * first show() and reused afterwards, so its position and copied flag survive closing.
 * configureDiagnostics() supplies what the shared diagnostics work with.
 */
#include "app/ui/diagnostics/DiagnosticsWindow.h"

#include <QApplication>
#include <QClipboard>
#include <QScreen>

#include "app/health/DiagnosticsSources.h"
#include "app/ui/diagnostics/DiagnosticsPanel.h"

namespace velmora {

// The static holds a plain pointer, so no widget destructor runs during static destruction, after
// main()'s QApplication is gone.
DiagnosticsWindow& DiagnosticsWindow::shared() {
  // Never released: the window lives until the process ends.
  static DiagnosticsWindow* const instance =
      std::make_unique<DiagnosticsWindow>(Diagnostics::shared()).release();
  return *instance;
}

DiagnosticsWindow::DiagnosticsWindow(std::shared_ptr<Diagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

DiagnosticsWindow::~DiagnosticsWindow() = default;

void DiagnosticsWindow::show(Diagnostics::ModelReader model) {
  if (!panel_) {
    // The reader is copied here because runAll() below still needs it.
    panel_ = std::make_unique<DiagnosticsPanel>(diagnostics_, model);
    // Sized first, so that the centring works with the real dimensions.
    panel_->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
      QRect frame = panel_->frameGeometry();
      frame.moveCenter(screen->availableGeometry().center());
      panel_->move(frame.topLeft());
    }
  }
  panel_->show();
  panel_->raise();
  panel_->activateWindow();
  // This run uses the reader just passed in, while Run Again keeps the one from the first show().
  diagnostics_->runAll(std::move(model));
}

QWidget* DiagnosticsWindow::window() const {
  return panel_.get();
}

void copyToClipboard(const std::string& text) {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->setText(QString::fromStdString(text));
  }
}

void configureDiagnostics(std::shared_ptr<MainQueue> main,
                          std::weak_ptr<DaemonTunnelController> client) {
  DiagnosticsEnvironment environment = DiagnosticsEnvironment::standard();
  environment.daemon = diagnosticsDaemonReader(std::move(client));
  environment.copyText = copyToClipboard;
  Diagnostics::configureShared(std::move(main), std::move(environment));
}

}  // namespace velmora
