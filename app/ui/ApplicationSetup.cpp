#include "app/ui/ApplicationSetup.h"

#include <QApplication>

namespace velmora {

void configureApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("VelmoraConnect"));
  // No display name: Qt appends it to every window title it hands the window manager, and
  // each window names itself in full ("Velmora", "Velmora Diagnostics").
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  // Matches the installed desktop entry, so the desktop groups our windows.
  QGuiApplication::setDesktopFileName(QStringLiteral("velmora-connect"));
  app.setQuitOnLastWindowClosed(false);
}

}  // namespace velmora
