#include "app/ui/ApplicationSetup.h"

#include <QApplication>

namespace velmora {

void configureApplication(QApplication& app) {
  QApplication::setApplicationName(QStringLiteral("VelmoraConnect"));
  QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
  QApplication::setOrganizationName(QStringLiteral("Velmora"));
  // Matches the installed desktop entry, so the desktop groups our windows.
  QGuiApplication::setDesktopFileName(QStringLiteral("velmora-connect"));
  app.setQuitOnLastWindowClosed(false);
}

}  // namespace velmora
