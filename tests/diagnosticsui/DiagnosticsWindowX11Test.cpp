// The diagnostics window on a real X server, in an application set up as the program
// sets itself up: the title the window manager gets.
#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include "app/ui/ApplicationSetup.h"
#include "app/ui/QtMainQueue.h"
#include "app/ui/diagnostics/DiagnosticsWindow.h"
#include "tests/diagnosticsui/QtRunWait.h"
#include "tests/ui/QtOnXvfb.h"

// Fontconfig keeps its caches until exit by design; that is not ours to find.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig\n";
}

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(DiagnosticsWindowOnX11, TheWindowManagerGetsExactlyTheTitle) {
  uitest::QtOnXvfb qt("VelmoraConnect");
  if (qt.xvfbMissing()) GTEST_SKIP() << qt.error();
  ASSERT_TRUE(qt.app()) << qt.error();
  configureApplication(*qt.app());

  testing::DiagnosticsWorld world(makeQtMainQueue());
  world.create();
  DiagnosticsWindow window(world.diagnostics);
  window.show(world.reader());
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window.window(), 30000));

  const auto id = static_cast<unsigned>(window.window()->winId());
  EXPECT_EQ(uitest::windowProperty(qt.display().name(), id, "_NET_WM_NAME"), "Velmora Diagnostics");
  EXPECT_EQ(uitest::windowProperty(qt.display().name(), id, "WM_NAME"), "Velmora Diagnostics");

  // The run ends before the window and the world go.
  EXPECT_TRUE(testing::finishOnQt(world));
}

}  // namespace
}  // namespace velmora
