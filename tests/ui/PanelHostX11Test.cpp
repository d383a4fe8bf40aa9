// The panel's popup on a real X server: the focus-out of a hide arrives late, and
// the deactivation it brings closes whatever popup is open by then.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <QWindow>

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/ui/PanelHost.h"
#include "tests/support/TempDir.h"
#include "tests/ui/XvfbDisplay.h"

namespace velmora {
namespace {

TEST(PanelHostOnX11, OpenedRightAfterAHideItStaysOpen) {
  const testsupport::TempDir dir;
  std::string error;
  const auto display = uitest::XvfbDisplay::start(dir.path(), "1280x800x24", &error);
  if (!display && error == "Xvfb is not installed") GTEST_SKIP() << error;
  ASSERT_TRUE(display) << error;
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  int argc = 1;
  char name[] = "velmora-popup-test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);

  auto* content = new QLabel(QStringLiteral("Velmora"));
  content->setMinimumWidth(200);
  PanelHost host(content);
  const QRect anchor(1000, 2, 20, 20);
  const auto focused = [&host] {
    return host.isVisible() && QGuiApplication::focusWindow() == host.windowHandle();
  };
  host.popUpAt(anchor);
  ASSERT_TRUE(QTest::qWaitFor(focused, 30000));

  // As Esc does; nothing of the X server's answer has been read yet.
  host.hide();
  ASSERT_EQ(QGuiApplication::focusWindow(), host.windowHandle());
  host.popUpAt(anchor);
  EXPECT_FALSE(host.isVisible());

  // Open and holding the focus again: no deactivation is left on its way.
  ASSERT_TRUE(QTest::qWaitFor(focused, 30000))
      << "visible " << host.isVisible() << ", focus " << QGuiApplication::focusWindow();
  EXPECT_GE(host.y(), anchor.bottom());
}

}  // namespace
}  // namespace velmora
