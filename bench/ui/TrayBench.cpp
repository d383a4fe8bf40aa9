// velmora-tray-bench: what the tray application costs. Prints resident memory and
// CPU time per minute of wall time
//   1. at rest (no daemon, no phone): the VelmoraConnect program under Xvfb with a
//      tray, panel closed and open;
//   2. connected (root; the connection tests' namespaces with the real daemon and
//      the test peer), the application in this process: at rest and during a
//      1 GiB download through the capture, panel closed and open, with the panel
//      renders per second.
// The idle goal is below 0.1 % of a core.
//   velmora-tray-bench [seconds per sample, default 60]
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "app/ui/MenuBarScene.h"
#include "app/ui/PanelHost.h"
#include "app/ui/VelmoraConnectApp.h"
#include "tests/connection/ConnectionWorld.h"
#include "tests/ui/XvfbDisplay.h"

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The stat files under /proc count CPU time in clock ticks, so this divisor turns them into
// seconds: at 100 ticks per second, 250 ticks are 2.5 s.
const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));

// CPU seconds (user + system) of a process, from /proc.
double processCpuSeconds(pid_t pid) {
  const std::string stat = uitest::readTextFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or parentheses, so only the
  // last one marks its end. Splitting starts two characters later, at the state field.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Numbering starts at 3 because the process id and the name, fields 1 and 2, are already cut
  // off. That keeps 14 (utime) and 15 (stime) as /proc counts them.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / ticks;
}

// The kernel gives VmRSS in kB, and stod skips the leading blanks and stops before the unit:
// "VmRSS: 51200 kB" gives 50.0. A process without that line gives 0.
double residentMiB(pid_t pid) {
  std::istringstream status(uitest::readTextFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One measured span: wall seconds, CPU seconds used within it, resident MiB at its end, and panel
// renders. Negative renders mean the count could not be taken.
struct Sample {
  double seconds = 0, cpu = 0, rss = 0, renders = 0;
};

// Scales the CPU time by the measured wall time, so spans of different length compare: 0.03 CPU s
// over 60 s prints as 0.030 CPU s/min and 0.050 % of a core.
void print(const char* what, const Sample& s) {
  const double perMinute = s.cpu / s.seconds * 60.0;
  std::printf("%-44s %8.1f MiB  %8.3f CPU s/min  %7.3f %% of a core", what, s.rss, perMinute,
              s.cpu / s.seconds * 100.0);
  if (s.renders >= 0) std::printf("  %6.2f renders/s", s.renders / s.seconds);
  std::printf("\n");
}

// Returns standard output alone. Exit status and error text are dropped, so a failed command shows
// up as whatever it printed, often nothing.
std::string x(const std::vector<std::string>& env, const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.extraEnv = env;
  return runProcess(argv, options).out;
}

// 1. The program itself at rest.
void atRest(std::chrono::seconds span) {
  // The process id in the name keeps runs at the same time apart.
  const fs::path dir =
      fs::temp_directory_path() / ("velmora-tray-bench-" + std::to_string(::getpid()));
  for (const char* sub : {"state", "config", "runtime", "home"}) fs::create_directories(dir / sub);
  std::string error;
  auto display = uitest::XvfbDisplay::start(dir, "1280x800x24", &error);
  if (!display) {
    std::printf("at rest: skipped (%s)\n", error.c_str());
    return;
  }
  // Private home and XDG directories keep the user's own settings and state out of the figures,
  // and the bus address leaves the program without a session bus.
  const std::vector<std::string> env = {"DISPLAY=" + display->name(),
                                        "HOME=" + (dir / "home").string(),
                                        "XDG_STATE_HOME=" + (dir / "state").string(),
                                        "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                        "QT_QPA_PLATFORM=xcb"};
  auto tray = ChildProcess::start(
      {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"},
      {}, &error, env);
  std::this_thread::sleep_for(1s);
  auto app = ChildProcess::start({VELMORA_CONNECT_PATH}, (dir / "app.err").string(), &error, env);
  if (!tray || !app) {
    std::printf("at rest: skipped (%s)\n", error.c_str());
    return;
  }
  std::this_thread::sleep_for(5s);  // start-up is not rest
  // CPU time is the difference of two readings, so start-up and earlier samples don't count.
  // Memory is a single reading at the end of the span.
  const auto measure = [&](const char* what) {
    const double cpu0 = processCpuSeconds(app->pid());
    const auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(span);
    Sample s;
    s.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    s.cpu = processCpuSeconds(app->pid()) - cpu0;
    s.rss = residentMiB(app->pid());
    // The program runs in another process, where its render counter can't be read.
    s.renders = -1;
    print(what, s);
  };
  measure("at rest, panel closed (no daemon, no phone)");
  // The icon is the program's small window in trayer's panel.
  std::istringstream ids(
      x(env, {"xdotool", "search", "--onlyvisible", "--class", "VelmoraConnect"}));
  for (std::string id; std::getline(ids, id);) {
    const std::string geometry = x(env, {"xdotool", "getwindowgeometry", "--shell", id});
    int wx = 0, wy = 0, w = 0, h = 0;
    // If the text doesn't match, the sizes stay 0 and the check below passes over this window.
    std::sscanf(geometry.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &wx, &wy, &w, &h);
    if (w > 0 && w <= 64) {
      // Clicks the middle of the icon: a 24x24 window at 1256,0 is clicked at 1268,12.
      x(env, {"xdotool", "mousemove", std::to_string(wx + w / 2), std::to_string(wy + h / 2),
              "click", "1"});
      break;
    }
  }
  std::this_thread::sleep_for(1s);
  measure("at rest, panel open");
  app->stop(SIGTERM, 10s);
  tray.reset();
  fs::remove_all(dir);
}

// Covers all threads of this process but not its children, so the curl that drives a download is
// left out of the CPU figure.
double selfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// 2. Connected, with the application in this process.
void connected(std::chrono::seconds span) {
  // Declared first and so destroyed last, after the application, the display and the fake usbmuxd
  // that are set up below.
  modeltest::ConnectionWorld world;
  if (!world.failure().empty()) {
    std::printf("connected: skipped (%s)\n", world.failure().c_str());
    return;
  }
  testing::FakeUsbmuxd usbmuxd("/var/run/usbmuxd");
  usbmuxd.attach(world.device);
  if (!usbmuxd.start()) return;
  fs::create_directories("/tmp/bench-home/state");
  ::setenv("HOME", "/tmp/bench-home", 1);
  ::setenv("XDG_STATE_HOME", "/tmp/bench-home/state", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  std::string error;
  auto display = uitest::XvfbDisplay::start("/tmp", "1024x768x24", &error);
  if (!display) {
    std::printf("connected: skipped (%s)\n", error.c_str());
    return;
  }
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // A sparse GiB for the web server behind the phone.
  { std::ofstream create("/tmp/www/big.bin"); }
  fs::resize_file("/tmp/www/big.bin", 1ull << 30);

  // QApplication keeps a reference to argc and uses argv for its whole life, so these locals must
  // be declared before it.
  int argc = 1;
  char name[] = "VelmoraConnect";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  VelmoraConnectApp velmora(app);
  PanelHost& host = velmora.scene().host();
  host.hide();
  // A widget that isn't found gives an empty string, which equals neither awaited text, so the
  // waits below just go on polling.
  const auto label = [&](const char* objectName) {
    auto* widget = host.findChild<QLabel*>(QString::fromLatin1(objectName));
    return widget ? widget->text().toStdString() : std::string();
  };
  if (!QTest::qWaitFor([&] { return label("deviceTitle") == "iPhone Connected"; }, 20000)) return;
  QTest::mouseClick(host.findChild<QPushButton*>(QStringLiteral("connectButton")), Qt::LeftButton);
  if (!QTest::qWaitFor([&] { return label("statusPill") == "ON"; }, 45000)) {
    std::printf("connected: the connection did not come up\n");
    return;
  }
  // At rest the span sets the length of the sample; with a transfer the download does, which is
  // why the elapsed time is measured in both cases.
  const auto measure = [&](const char* what, bool transfer) {
    const double cpu0 = selfCpuSeconds();
    const auto renders0 = velmora.scene().renderCount();
    const auto t0 = SteadyClock::now();
    if (transfer) {
      // curl is waited for on another thread so that this one can keep running the event loop.
      // Blocking here would stop the application's own event handling and its panel renders.
      auto done = std::async(std::launch::async, [] {
        ProcessOptions options;
        options.deadline = 600s;
        return runProcess({"curl", "-sf", "-o", "/dev/null", "-w", "%{size_download}",
                           "http://203.0.113.10/big.bin"},
                          options);
      });
      (void)QTest::qWaitFor([&] { return done.wait_for(0s) == std::future_status::ready; }, 600000);
      const auto result = done.get();
      // curl discards the body and prints the byte count, so a full download reads exactly
      // 1073741824.
      if (result.out != std::to_string(1ull << 30)) {
        std::printf("%s: download failed (%s %s)\n", what, result.out.c_str(), result.err.c_str());
      }
    } else {
      // Unlike a plain sleep, qWait handles events, so the application's timers and repaints go on
      // and are measured.
      QTest::qWait(static_cast<int>(std::chrono::milliseconds(span).count()));
    }
    Sample s;
    s.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    s.cpu = selfCpuSeconds() - cpu0;
    s.rss = residentMiB(::getpid());
    s.renders = static_cast<double>(velmora.scene().renderCount() - renders0);
    print(what, s);
    // The file is 1024 MiB, so a download of 8 s prints 128.0 MiB/s.
    if (transfer) std::printf("%-44s %8.1f MiB/s\n", "  throughput", 1024.0 / s.seconds);
  };
  measure("connected, at rest, panel closed", false);
  measure("connected, 1 GiB download, panel closed", true);
  // The wait keeps the work of first showing the panel out of the next sample.
  host.show();
  QTest::qWait(500);
  measure("connected, at rest, panel open", false);
  measure("connected, 1 GiB download, panel open", true);
  std::printf(
      "(connected figures are this whole process: the application, plus the idle\n"
      " second model and fake usbmuxd of the test setup)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any output. Line buffering shows each result as it is ready, even when stdout
  // is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::chrono::seconds span(argc > 1 ? std::atoi(argv[1]) : 60);
  // Either part returns early when its setup fails; the other still gets its turn and the exit
  // status stays 0.
  atRest(span);
  connected(span);
  return 0;
}
