// The panel's popup on a real X server: the focus-out of a hide arrives late, and
// the deactivation it brings closes whatever popup is open by then.
#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include "app/ui/PanelHost.h"
#include "tests/ui/QtOnXvfb.h"

namespace velmora {
namespace {

TEST(PanelHostOnX11, OpenedRightAfterAHideItStaysOpen) {
  uitest::QtOnXvfb qt("velmora-popup-test");
  if (qt.xvfbMissing()) GTEST_SKIP() << qt.error();
  ASSERT_TRUE(qt.app()) << qt.error();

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
