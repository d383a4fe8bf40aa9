#pragma once
// MenuBarScene: the tray icon and its panel over one MenuBarSource. Renders at
// most once per turn of the event loop, however many values change in it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/ui/MenuBarSource.h"

class QSystemTrayIcon;
class QUrl;
class QTimer;

namespace velmora {

class MenuBarPanel;
class PanelHost;

class MenuBarScene {
 public:
  struct Hooks {
    // "Diagnose…"; does nothing until set.
    std::function<void()> openDiagnostics;
    // The end of the quit item's path; default: ask the application to quit.
    std::function<void()> terminate;
    // "Show Log Files" and the footer links; default: QDesktopServices.
    std::function<void(const QUrl&)> openUrl;
    // Whether the desktop has a tray; default: QSystemTrayIcon::isSystemTrayAvailable.
    std::function<bool()> trayAvailable;
    // How long to keep looking for a tray that was missing at launch.
    std::chrono::milliseconds trayLookout{10000};
  };

  MenuBarScene(MenuBarSource& source, Hooks hooks);
  ~MenuBarScene();
  MenuBarScene(const MenuBarScene&) = delete;
  MenuBarScene& operator=(const MenuBarScene&) = delete;

  // Shows the tray icon, or the panel as a window where there is no tray.
  void start();
  // The quit item: logs, disconnects, terminates.
  void quit();

  MenuBarPanel& panel();
  PanelHost& host();
  QSystemTrayIcon* tray();
  // The tray icon's current picture name.
  const std::string& traySymbol() const;
  std::uint64_t renderCount() const;
  // Renders now (tests, and the first frame).
  void renderNow();
  // Opens the popup next to the tray icon, or at the pointer.
  void openPanelFromTray();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
