/*
 * Puts a tray icon and its panel in front of one data source: user actions go from the panel to
 * the source, and changes in the source come back through the subscription as a queued render. The
 * constructor wires the panel and draws it once without showing anything; start() then chooses
 * between a tray icon with a popup and an ordinary window. Both the panel's quit action and
 * closing that window go through quit(). The source is held by reference, so it must outlive the
 * scene.
 */
#include "app/ui/MenuBarScene.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "app/connection/log/AppLog.h"
#include "app/connection/log/LogFile.h"
#include "app/ui/MenuBarPanel.h"
#include "app/ui/PanelHost.h"
#include "app/ui/Symbols.h"

namespace velmora {
namespace {
constexpr auto trayPollInterval = std::chrono::milliseconds(500);
}

struct MenuBarScene::Impl {
  MenuBarSource& source;
  Hooks hooks;
  MenuBarPanel* panel = nullptr;
  std::unique_ptr<PanelHost> host;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::string traySymbol;
  MenuBarSource::Subscription subscription;
  bool renderQueued = false;
  bool quitting = false;
  QTimer trayLookout;
  std::chrono::steady_clock::time_point lookoutEnds;
  // Receiver of the queued renders and the signal connections. It is declared last and so
  // destroyed first, which drops renders still waiting in the event loop before the tray, host and
  // panel go.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();

  Impl(MenuBarSource& s, Hooks h) : source(s), hooks(std::move(h)) {}

  void render() {
    // Cleared before the values are read, so a change reported while this render runs queues
    // another one instead of being lost.
    renderQueued = false;
    const MenuBarValues values = source.values();
    // The window is refitted only if apply moves the panel's render count; if it reads 7 before
    // and after, the size stays as it is.
    const auto before = panel->renderCount();
    panel->apply(MenuBarView::content(values));
    if (panel->renderCount() != before) host->fitToContent();
    const std::string symbol = MenuBarView::trayLabelSymbol(values);
    if (symbol != traySymbol) {
      traySymbol = symbol;
      if (tray) tray->setIcon(trayIcon(symbol));
    }
  }

  void queueRender() {
    // Ten changes in one turn post one call: the first sets the flag and the other nine return
    // here.
    if (renderQueued) return;
    renderQueued = true;
    QMetaObject::invokeMethod(
        context.get(), [this] { render(); }, Qt::QueuedConnection);
  }

  void showTray() {
    tray = std::make_unique<QSystemTrayIcon>(trayIcon(traySymbol));
    QObject::connect(
        tray.get(), &QSystemTrayIcon::activated, context.get(),
        [this](QSystemTrayIcon::ActivationReason reason) {
          // A second click soon after the first arrives as a double
          // click only; it is still a click on the icon.
          if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
            togglePopup();
          }
        });
    tray->show();
  }

  void togglePopup() {
    if (host->isVisible()) {
      host->hide();
      return;
    }
    // The click that closed the popup reaches the icon too.
    if (host->justHidden()) return;
    openPopup();
  }

  void openPopup() {
    QRect anchor = tray ? tray->geometry() : QRect();
    // A tray may report no usable geometry; a 1 by 1 rectangle at the pointer then gives popUpAt a
    // non-empty anchor.
    if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    host->popUpAt(anchor);
  }
};

MenuBarScene::MenuBarScene(MenuBarSource& source, Hooks hooks)
    : impl_(std::make_unique<Impl>(source, std::move(hooks))) {
  Impl& d = *impl_;
  if (!d.hooks.terminate) d.hooks.terminate = [] { QCoreApplication::quit(); };
  if (!d.hooks.openUrl)
    d.hooks.openUrl = [](const QUrl& url) { (void)QDesktopServices::openUrl(url); };
  if (!d.hooks.trayAvailable)
    d.hooks.trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };

  MenuBarActions actions;
  actions.setTransportMode = [&source](TransportMode mode) { source.setTransportMode(mode); };
  actions.toggleConnection = [&source] {
    // Decided by the source's state at the click, not by what the panel last showed.
    if (source.values().isForwarding) {
      source.disconnect();
    } else {
      source.connect();
    }
  };
  actions.requestNewPairingCode = [&source] { source.requestNewPairingCode(); };
  actions.openDiagnostics = [this] {
    if (impl_->hooks.openDiagnostics) impl_->hooks.openDiagnostics();
  };
  actions.showLogFiles = [this] {
    const QString folder = QString::fromStdString(LogFile::directoryURL().string());
    impl_->hooks.openUrl(QUrl::fromLocalFile(folder));
  };
  actions.openUrl = [this](const QUrl& url) { impl_->hooks.openUrl(url); };
  actions.quit = [this] { quit(); };

  d.panel = new MenuBarPanel(std::move(actions));
  d.host = std::make_unique<PanelHost>(d.panel);  // the host's layout owns the panel
  d.host->setOnWindowClosed([this] { quit(); });
  d.subscription = source.observe([this] { impl_->queueRender(); });
  d.traySymbol = MenuBarView::trayLabelSymbol(source.values());
  d.render();
  // render() fits the window only when the count moved, so the first size is set here in any case.
  d.host->fitToContent();
}

MenuBarScene::~MenuBarScene() = default;

void MenuBarScene::start() {
  Impl& d = *impl_;
  if (d.hooks.trayAvailable()) {
    d.showTray();
    return;
  }
  d.host->setMode(PanelHost::Mode::window);
  d.host->show();
  // A tray that starts after us (both from the session's autostart) still gets
  // its icon; the window then gives way to the popup.
  d.lookoutEnds = std::chrono::steady_clock::now() + d.hooks.trayLookout;
  d.trayLookout.setInterval(trayPollInterval);
  QObject::connect(&d.trayLookout, &QTimer::timeout, d.context.get(), [this] {
    Impl& d = *impl_;
    // The tray is checked before the deadline, so one found on the last tick still counts. The
    // default 10000 ms at one poll per 500 ms gives about twenty ticks.
    if (d.hooks.trayAvailable()) {
      d.trayLookout.stop();
      // setMode hides the window without a close event, so the switch does not run the close
      // callback, which would quit.
      d.host->setMode(PanelHost::Mode::popup);
      d.showTray();
    } else if (std::chrono::steady_clock::now() >= d.lookoutEnds) {
      d.trayLookout.stop();
    }
  });
  d.trayLookout.start();
}

void MenuBarScene::quit() {
  // The application closes its windows as it quits, and closing the panel's
  // window is itself a way to quit.
  if (impl_->quitting) return;
  impl_->quitting = true;
  appLog("[UI] quit");
  impl_->source.disconnect();
  impl_->hooks.terminate();
}

MenuBarPanel& MenuBarScene::panel() {
  return *impl_->panel;
}
PanelHost& MenuBarScene::host() {
  return *impl_->host;
}
QSystemTrayIcon* MenuBarScene::tray() {
  return impl_->tray.get();
}
const std::string& MenuBarScene::traySymbol() const {
  return impl_->traySymbol;
}
std::uint64_t MenuBarScene::renderCount() const {
  return impl_->panel->renderCount();
}
void MenuBarScene::renderNow() {
  impl_->render();
}
void MenuBarScene::openPanelFromTray() {
  impl_->openPopup();
}

}  // namespace velmora
