// The diagnostics window with real widgets on the offscreen platform, driven by scripted
// runs whose work queue follows a manual clock.
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include <gtest/gtest.h>

#include "app/ui/QtMainQueue.h"
#include "app/ui/diagnostics/DiagnosticsPanel.h"
#include "app/ui/diagnostics/DiagnosticsWindow.h"
#include "tests/diagnosticsui/QtRunWait.h"

// Fontconfig keeps its caches until exit by design; that is not ours to find.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker's runtime looks this function up by its plain C name and drops leaks whose
  // stack matches the pattern. A build without that checker never calls it.
  return "leak:libfontconfig\n";
}

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::DiagnosticsWorld;

// Qt allows one application object per process, so the tests share this one. QApplication keeps
// references to argc and argv, which is why they are static. It is created once and not deleted,
// so no Qt teardown runs during static destruction.
QApplication& application() {
  static int argc = 1;
  static char name[] = "diagnostics_window_tests";
  static char* argv[] = {name, nullptr};
  // The platform is chosen inside the QApplication constructor, so the variable must be set before
  // it. A value already in the environment wins, which lets the tests run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* const app = new QApplication(argc, argv);
  return *app;
}

struct WindowFixture : ::testing::Test {
  // Widgets need a live QApplication, so it is made before a test body can build any.
  WindowFixture() { application(); }

  // Builds the world on Qt's main queue, so results arrive through the event loop as in the app.
  // Diagnostics is assigned after create() and before record(), with an environment that writes to
  // the real clipboard.
  std::unique_ptr<DiagnosticsWorld> makeWorld() {
    auto world = std::make_unique<DiagnosticsWorld>(makeQtMainQueue());
    world->create();
    world->diagnostics =
        Diagnostics::create(world->main, environmentWithClipboard(*world), world->clock);
    world->record();
    return world;
  }

  static DiagnosticsEnvironment environmentWithClipboard(DiagnosticsWorld& world) {
    auto env = world.environment();
    env.copyText = copyToClipboard;
    return env;
  }

  // Lets the queues run and the clock move until the run has ended.
  static void finish(DiagnosticsWorld& world) { ASSERT_TRUE(testing::finishOnQt(world)); }

  // Lets what is queued now run without moving the clock.
  static void settle(DiagnosticsWorld& world) {
    // One round is not enough, since a block on one queue may post to the other and get a reply
    // back. Three rounds let such short chains finish, while steps waiting on the clock stay
    // pending.
    for (int i = 0; i < 3; ++i) {
      world.diagnostics->work()->sync([] {});
      QCoreApplication::processEvents();
    }
  }

  static void screenshot(QWidget* window, const std::string& name) {
    QDir().mkpath(QStringLiteral(VELMORA_SCREENSHOT_DIR));
    // The folder macro must be a string literal, because it is joined to the slash at compile
    // time.
    const QString path = QStringLiteral(VELMORA_SCREENSHOT_DIR "/") + QString::fromStdString(name) +
                         QStringLiteral(".png");
    // Resizes to the current content first, so that text that has grown since the window was shown
    // is not cut off.
    window->adjustSize();
    EXPECT_TRUE(window->grab().save(path)) << path.toStdString();
  }

  // Counts hidden windows too, so a duplicate that was created but not shown would also be found.
  static int windowsTitled(const QString& title) {
    int count = 0;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->windowTitle() == title) ++count;
    }
    return count;
  }
};

TEST_F(WindowFixture, OneWindowCentredOnceAndShowDuringARunStartsNothing) {
  auto world = makeWorld();
  // Declared after the world, so the window goes away before the diagnostics it displays.
  DiagnosticsWindow window(world->diagnostics);
  // The widget is created by the first show, not by the constructor.
  EXPECT_EQ(window.window(), nullptr);
  window.show(world->reader());
  QWidget* first = window.window();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Velmora Diagnostics"));
  EXPECT_EQ(first->width(), 460);
  EXPECT_TRUE(first->isVisible());
  const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Within a few pixels: the wrapped texts settle the height once the window is shown.
  EXPECT_LE((first->frameGeometry().center() - screenCentre).manhattanLength(), 8);

  // Gets the first run under way, so that the next show really falls in the middle of it.
  settle(*world);
  window.show(world->reader());
  EXPECT_EQ(window.window(), first);
  EXPECT_EQ(windowsTitled(QStringLiteral("Velmora Diagnostics")), 1);
  finish(*world);
  // The list grows by one port per run, so it serves as the run counter: one after two shows, two
  // after the third show below.
  EXPECT_EQ(world->tcpPorts.size(), 1u) << "the second show started a run of its own";

  // The shift is far beyond the centring tolerance, so a second centring could not go unnoticed.
  first->move(first->pos() + QPoint(40, 30));
  const QPoint moved = first->pos();
  window.show(world->reader());
  EXPECT_EQ(first->pos(), moved) << "only the first show centres the window";
  finish(*world);
  EXPECT_EQ(world->tcpPorts.size(), 2u);
}

TEST_F(WindowFixture, ButtonsFollowTheRunAndCopiedLastsUntilRunAgain) {
  auto world = makeWorld();
  DiagnosticsWindow window(world->diagnostics);
  window.show(world->reader());
  DiagnosticsPanel* panel = window.panel();
  settle(*world);
  const auto header = panel->findChild<QLabel*>(QStringLiteral("header"));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->text(), QStringLiteral("Checking each part of the connection\u2026"));
  EXPECT_FALSE(panel->runAgainButton()->isEnabled());
  EXPECT_FALSE(panel->copyButton()->isEnabled());
  screenshot(panel, "running");

  finish(*world);
  EXPECT_EQ(header->text().toStdString(), world->diagnostics->summary());
  EXPECT_TRUE(panel->runAgainButton()->isEnabled());
  ASSERT_TRUE(panel->copyButton()->isEnabled());
  EXPECT_EQ(panel->copyButton()->text(), QStringLiteral("Copy Report"));
  EXPECT_FALSE(panel->copyButton()->toolTip().isEmpty());

  // Puts other text in the clipboard, so the match below can come only from the click.
  QGuiApplication::clipboard()->setText(QStringLiteral("something else"));
  panel->copyButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), world->diagnostics->report());
  EXPECT_EQ(panel->copyButton()->text(), QStringLiteral("Copied"));

  // A new run from the menu keeps the flag; Run Again clears it.
  window.show(world->reader());
  settle(*world);
  // The earlier report still exists here, yet Copy is off until the new run has ended.
  EXPECT_FALSE(panel->copyButton()->isEnabled());
  finish(*world);
  EXPECT_EQ(panel->copyButton()->text(), QStringLiteral("Copied"));
  panel->runAgainButton()->click();
  settle(*world);
  EXPECT_EQ(panel->copyButton()->text(), QStringLiteral("Copy Report"));
  EXPECT_FALSE(panel->runAgainButton()->isEnabled());
  finish(*world);
  EXPECT_TRUE(panel->copyButton()->isEnabled());
}

TEST_F(WindowFixture, ClosingHidesWithoutStoppingTheRun) {
  auto world = makeWorld();
  DiagnosticsWindow window(world->diagnostics);
  window.show(world->reader());
  settle(*world);
  window.window()->close();
  // Closing only hides: the same widget pointer stays valid and is shown again below.
  EXPECT_FALSE(window.window()->isVisible());
  finish(*world);
  // A report exists only if the run went on to its end while the window was hidden.
  EXPECT_FALSE(world->diagnostics->report().empty());
  window.show(world->reader());
  EXPECT_TRUE(window.window()->isVisible());
  // The earlier run had ended, so this show starts another. It is finished below, so that nothing
  // is still running when the locals are destroyed.
  EXPECT_TRUE(world->diagnostics->running());
  finish(*world);
}

TEST_F(WindowFixture, RowsShowTitlesDetailsAndNoAdvice) {
  auto world = makeWorld();
  // Sets the not-connected state. The service row still reads "running, idle", so isUp does not
  // stand for the service being absent.
  world->model.isForwarding = false;
  world->daemon.isUp = false;
  DiagnosticsWindow window(world->diagnostics);
  window.show(world->reader());
  finish(*world);
  QWidget* row = window.panel()->findChild<QWidget*>(QStringLiteral("row-service"));
  ASSERT_NE(row, nullptr);
  QStringList texts;
  for (QLabel* label : row->findChildren<QLabel*>()) {
    // isVisibleTo asks whether the label would show if the row did. Hidden and empty labels are
    // skipped, leaving just the title and the detail.
    if (label->isVisibleTo(row) && !label->text().isEmpty()) texts << label->text();
  }
  EXPECT_EQ(texts, (QStringList{QStringLiteral("Velmora background service"),
                                QStringLiteral("running, idle")}));
}

// setup changes a fresh world before its run starts, since the run reads these values.
struct Outcome {
  std::string name;
  std::function<void(DiagnosticsWorld&)> setup;
};

TEST_F(WindowFixture, ScreenshotPerOutcome) {
  const Outcome outcomes[] = {
      {"healthy", [](DiagnosticsWorld&) {}},
      {"not-connected",
       [](DiagnosticsWorld& w) {
         w.model.isForwarding = false;
         w.daemon.isUp = false;
       }},
      {"stray-listener",
       [](DiagnosticsWorld& w) {
         w.model.transportReady = false;
         w.connectionReachesForwarder = false;
         w.forwarder->results = {{0, MuxChannelProbeResult::NotReady{}, 0.0}};
       }},
      {"cell-down",
       [](DiagnosticsWorld& w) {
         w.forwarder->results = {{0, MuxChannelProbeResult::Timeout{}, 3.0},
                                 {1, MuxChannelProbeResult::Status{"QX-PROBE cell=down"}, 0.02}};
       }},
      {"capture-fails",
       [](DiagnosticsWorld& w) {
         w.addresses.push_back("wg0 10.8.0.2/24");
         w.marker.value = false;
         w.dns.value = ProbeOutcome::failed("dns-proxy", "no reply on 127.0.0.1:53/15353", 6000);
       }},
  };
  // A new world and window for each outcome keep one case's settings and report out of the next.
  for (const auto& outcome : outcomes) {
    auto world = makeWorld();
    outcome.setup(*world);
    DiagnosticsWindow window(world->diagnostics);
    window.show(world->reader());
    finish(*world);
    // Equality with the summary shows that the window displays the finished run, not the checking
    // text, before it is captured.
    EXPECT_EQ(window.panel()->shown().header, world->diagnostics->summary());
    screenshot(window.window(), outcome.name);
  }
}

}  // namespace
}  // namespace velmora
