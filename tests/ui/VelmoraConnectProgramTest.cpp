// The VelmoraConnect program under Xvfb with private XDG folders and no daemon:
// the start banner, the tray icon, the panel a click opens, SIGTERM, and the
// window it shows where the desktop has no tray.
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/ui/XvfbDisplay.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using uitest::readTextFile;

// A loaded machine starts an X client slowly, and a met condition ends the wait at once;
// each check runs X tools, so not too often.
constexpr auto xWait = 90s;
constexpr auto xCheck = 50ms;

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"Xvfb", "xdotool", "xwininfo", "trayer"}) {
      if (!findExecutable({std::string("/usr/bin/") + tool})) {
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps --test)";
      }
    }
    ASSERT_FALSE(root_.empty());
    for (const char* dir : {"state", "config", "runtime", "home"})
      fs::create_directories(root_ / dir);
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    std::string error;
    xvfb_ = uitest::XvfbDisplay::start(root_, "1280x800x24", &error);
    ASSERT_TRUE(xvfb_) << error;
    display_ = xvfb_->name();
  }

  void TearDown() override {
    app_.reset();
    trayer_.reset();
    xvfb_.reset();
  }

  std::vector<std::string> env() const {
    return {"DISPLAY=" + display_, "HOME=" + (root_ / "home").string(),
            "XDG_STATE_HOME=" + (root_ / "state").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
            // No session bus: the tray is the X11 one trayer gives.
            "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb",
            "ASAN_OPTIONS=detect_leaks=0"};
  }

  std::string x(const std::vector<std::string>& argv) {
    ProcessOptions options;
    options.extraEnv = env();
    options.deadline = 10s;
    return runProcess(argv, options).out;
  }

  // trayer is the test's tool, not the program under test: one that ends before its panel
  // shows is started again, and what each start said goes into the failure message.
  void startTray() {
    const auto panelShown = [&] {
      return x({"/usr/bin/xwininfo", "-root", "-tree"}).find("(\"panel\" \"trayer\")") !=
             std::string::npos;
    };
    std::string said;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      const fs::path out = root_ / ("trayer-" + std::to_string(attempt) + ".out");
      std::string error;
      trayer_ = ChildProcess::start({"/usr/bin/trayer", "--edge", "top", "--align", "right",
                                     "--widthtype", "request", "--height", "24"},
                                    out.string(), &error, env());
      ASSERT_TRUE(trayer_) << error;
      if (testsupport::waitUntil([&] { return panelShown() || !trayer_->running(); }, xWait,
                                 xCheck) &&
          panelShown())
        return;
      said += "trayer (start " + std::to_string(attempt) + ", " +
              (trayer_->running() ? "still running" : "ended") + "): " + readTextFile(out) + "\n";
      if (trayer_->running()) break;
    }
    FAIL() << "trayer's panel never showed\n" << said;
  }

  void startApp() {
    std::string error;
    app_ = ChildProcess::start({VELMORA_CONNECT_PATH}, (root_ / "app.err").string(), &error, env());
    ASSERT_TRUE(app_) << error;
  }

  fs::path logFile() const { return root_ / "state" / "Velmora" / "VelmoraConnect.log"; }

  // Geometries of the mapped windows of the program whose size matches.
  std::vector<Geometry> visibleWindows(int minWidth) {
    std::vector<Geometry> found;
    std::istringstream ids(
        x({"/usr/bin/xdotool", "search", "--onlyvisible", "--class", "VelmoraConnect"}));
    for (std::string id; std::getline(ids, id);) {
      const std::string info = x({"/usr/bin/xwininfo", "-id", id});
      std::smatch m;
      Geometry g;
      const auto field = [&](const char* name) {
        const std::regex re(std::string(name) + R"(:\s+(-?\d+))");
        return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
      };
      g.x = field("Absolute upper-left X");
      g.y = field("Absolute upper-left Y");
      g.width = field("Width");
      g.height = field("Height");
      if (g.width >= minWidth) found.push_back(g);
    }
    return found;
  }

  const testsupport::TempDir dir_;
  const fs::path root_ = dir_.path();
  std::string display_;
  std::optional<uitest::XvfbDisplay> xvfb_;
  std::optional<ChildProcess> trayer_;
  std::optional<ChildProcess> app_;
};

TEST_F(ProgramTest, BannerTrayIconPanelAndSigterm) {
  ASSERT_NO_FATAL_FAILURE(startTray());
  ASSERT_NO_FATAL_FAILURE(startApp());

  ASSERT_TRUE(
      testsupport::waitUntil([&] { return !readTextFile(logFile()).empty(); }, xWait, xCheck));
  const std::string firstLine =
      readTextFile(logFile()).substr(0, readTextFile(logFile()).find('\n'));
  EXPECT_TRUE(std::regex_search(
      firstLine,
      std::regex(
          R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} === VelmoraConnect .* \(.*\) starting === pid=\d+ )")))
      << firstLine;

  // The icon: the program's small window in trayer's panel at the top right.
  Geometry icon;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        for (const auto& g : visibleWindows(1)) {
          if (g.width <= 64 && g.height <= 64 && g.y < 24 && g.x >= 1280 - 64) {
            icon = g;
            return true;
          }
        }
        return false;
      },
      xWait, xCheck))
      << x({"/usr/bin/xwininfo", "-root", "-tree"});

  x({"/usr/bin/xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
     std::to_string(icon.y + icon.height / 2), "click", "1"});
  Geometry panel;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        const auto windows = visibleWindows(150);
        if (windows.empty()) return false;
        panel = windows.front();
        return true;
      },
      xWait, xCheck));
  // Below the icon, on screen, next to it.
  EXPECT_GE(panel.y, icon.y + icon.height);
  EXPECT_LE(panel.y, icon.y + icon.height + 12);
  EXPECT_LE(panel.x + panel.width, 1280);
  EXPECT_LE(panel.x, icon.x);
  EXPECT_GE(panel.x + panel.width, icon.x + icon.width);

  // Esc hides it; the program lives on.
  x({"/usr/bin/xdotool", "key", "Escape"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return visibleWindows(150).empty(); }, xWait, xCheck));
  EXPECT_TRUE(app_->running());
  // The open popup holds the pointer: the next click must not land in a grab still held.
  ASSERT_TRUE(
      testsupport::waitUntil([&] { return !uitest::pointerGrabbed(display_); }, xWait, xCheck));

  // So does a click elsewhere.
  x({"/usr/bin/xdotool", "mousemove", std::to_string(icon.x + icon.width / 2),
     std::to_string(icon.y + icon.height / 2), "click", "1"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return !visibleWindows(150).empty(); }, xWait, xCheck))
      << "clicked the icon at " << icon.x << "," << icon.y << " " << icon.width << "x"
      << icon.height << "\n"
      << x({"/usr/bin/xwininfo", "-root", "-tree"}) << readTextFile(root_ / "app.err");
  x({"/usr/bin/xdotool", "mousemove", "200", "600", "click", "1"});
  ASSERT_TRUE(testsupport::waitUntil([&] { return visibleWindows(150).empty(); }, xWait, xCheck));
  EXPECT_TRUE(app_->running());

  const int status = app_->stop(SIGTERM, 15s);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Every line it logged is in the file by the time it has exited.
  const std::string log = readTextFile(logFile());
  std::istringstream err(readTextFile(root_ / "app.err"));
  int lines = 0;
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("[Velmora] ", 0) != 0) continue;
    ++lines;
    const std::string logged = std::string(" ").append(line, 10).append("\n");
    EXPECT_NE(log.find(logged), std::string::npos) << line;
  }
  EXPECT_GT(lines, 0);
}

TEST_F(ProgramTest, WithoutATrayThePanelIsAnOrdinaryWindow) {
  startApp();
  std::vector<Geometry> windows;
  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        windows = visibleWindows(150);
        return !windows.empty();
      },
      xWait, xCheck))
      << x({"/usr/bin/xwininfo", "-root", "-tree"})
      << "\nprogram: " << readTextFile(root_ / "app.err") << "\nrunning: " << app_->running();
  EXPECT_NE(x({"/usr/bin/xwininfo", "-root", "-tree"}).find("\"Velmora\": (\"VelmoraConnect\""),
            std::string::npos);
  const int status = app_->stop(SIGTERM, 15s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace velmora
