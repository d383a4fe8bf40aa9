// The tray application's own start-up and panel, as root in private namespaces,
// with the real daemon, the fake usbmuxd and the test peer as the phone: the
// panel sees the phone, Connect captures the traffic into the phone, Disconnect
// gives routes and resolver back.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/ui/MenuBarScene.h"
#include "app/ui/PanelHost.h"
#include "app/ui/VelmoraConnectApp.h"
#include "app/ui/diagnostics/DiagnosticsWindow.h"
#include "app/ui/program/ProgramDiagnostics.h"
#include "tests/connection/ConnectionWorld.h"
#include "tests/ui/XvfbDisplay.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using uitest::readTextFile;

TEST(WholeSystem, PhoneConnectCaptureDisconnect) {
  modeltest::ConnectionWorld world;
  if (world.failure().rfind("skip:", 0) == 0) GTEST_SKIP() << world.failure();
  ASSERT_TRUE(world.failure().empty()) << world.failure();
  if (!findExecutable({"/usr/bin/Xvfb"})) GTEST_SKIP() << "Xvfb is not installed";

  // The phone as the program's own usbmuxd client finds it.
  testing::FakeUsbmuxd usbmuxd("/var/run/usbmuxd");
  usbmuxd.attach(world.device);
  ASSERT_TRUE(usbmuxd.start());

  const fs::path home = "/tmp/velmora-ui-home";
  fs::create_directories(home / "state");
  fs::create_directories(home / "config");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::string error;
  const auto display = uitest::XvfbDisplay::start("/tmp", "1024x768x24", &error);
  ASSERT_TRUE(display) << error;
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  const std::string resolverBefore = readTextFile("/etc/resolv.conf");
  int argc = 1;
  char name[] = "VelmoraConnect";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  VelmoraConnectApp velmora(app, programDiagnostics());
  PanelHost& panel = velmora.scene().host();
  const auto label = [&](const char* objectName) {
    auto* widget = panel.findChild<QLabel*>(QString::fromLatin1(objectName));
    return widget ? widget->text().toStdString() : std::string();
  };
  auto* button = panel.findChild<QPushButton*>(QStringLiteral("connectButton"));
  ASSERT_NE(button, nullptr);

  ASSERT_TRUE(QTest::qWaitFor([&] { return label("deviceTitle") == "iPhone Connected"; }, 20000))
      << label("deviceTitle");
  EXPECT_EQ(label("statusPill"), "OFF");
  ASSERT_TRUE(button->isEnabled());

  // "Diagnose…" opens the diagnostics window; closing it ends nothing.
  QTest::mouseClick(panel.findChild<QPushButton*>(QStringLiteral("diagnoseButton")),
                    Qt::LeftButton);
  QWidget* diagnostics = DiagnosticsWindow::shared().window();
  ASSERT_NE(diagnostics, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(diagnostics));
  QTimer::singleShot(0, diagnostics, [diagnostics] { diagnostics->close(); });
  // Runs after anything the close queued; a quit the close caused would come first.
  QTimer::singleShot(0, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QApplication::exec(), 7);
  EXPECT_FALSE(diagnostics->isVisible());

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return label("statusPill") == "ON"; }, 45000))
      << label("statusPill") << " / " << button->text().toStdString() << "\n"
      << world.daemonLog();
  EXPECT_EQ(button->text().toStdString(), "Disconnect");

  // curl runs beside the event loop, which keeps the panel and the model going.
  auto page = std::async(std::launch::async, [&] { return world.curlPage(10); });
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return page.wait_for(0s) == std::future_status::ready; }, 15000));
  const ProcessResult fetched = page.get();
  EXPECT_TRUE(fetched.succeeded()) << fetched.err;
  EXPECT_EQ(fetched.out, modeltest::ConnectionWorld::page);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return label("statTotal") != "0" && !label("statTotal").empty(); }, 5000))
      << label("statTotal");

  QTest::mouseClick(button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return label("statusPill") == "OFF"; }, 20000));
  EXPECT_EQ(button->text().toStdString(), "Connect");
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return world.routes().find("0.0.0.0/1") == std::string::npos; }, 15000))
      << world.routes();
  EXPECT_TRUE(
      QTest::qWaitFor([&] { return readTextFile("/etc/resolv.conf") == resolverBefore; }, 15000))
      << readTextFile("/etc/resolv.conf");
  EXPECT_FALSE(world.curlPage(2).succeeded());
}

}  // namespace
}  // namespace velmora
