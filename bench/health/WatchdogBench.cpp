// The cost of watching a healthy connection, and how soon a frozen phone is reported.
//
// One connection in private namespaces (the model over the fake usbmuxd and the test peer,
// the real daemon; see ConnectionWorld), run as root:
//  1. baseline: connected with the watchdog disabled ("StallWatchdogInterval" 0) for the
//     measuring time; the process's CPU time is read before and after;
//  2. watched: connected again with the interval at 5 s, same time, same reading;
//     the difference, scaled to one hour, is the cost of the watchdog's rounds and probes;
//  3. the phone is frozen (SIGSTOP) a few times: the time from the freeze to "STALL begin".
//
//   watchdog_bench [--seconds N] [--freezes N]
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/health/HTTPProbe.h"
#include "app/health/NetSnapshot.h"
#include "app/health/StallWatchdogWiring.h"
#include "tests/connection/ConnectionWorld.h"
#include "tests/transport/TransportTestSupport.h"

using namespace velmora;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Watch {
  std::unique_ptr<UserDefaults> settings;
  modeltest::TimedJournal lines;
  std::atomic<int> rounds{0};
};

bool daemonUp(modeltest::ConnectionWorld& world) {
  return world.onMain([](AppModel& m) { return m.daemon().isUp() && m.daemon().fullCapture(); });
}

bool connect(modeltest::ConnectionWorld& world) {
  world.onMain([](AppModel& m) { m.connect(); });
  return world.waitPhase("up").has_value() &&
         testing::waitUntil([&] { return daemonUp(world); }, 20s);
}

void disconnect(modeltest::ConnectionWorld& world) {
  world.onMain([](AppModel& m) { m.disconnect(); });
  world.waitPhase("idle");
  testing::waitUntil([&] { return !daemonUp(world); }, 20s);
}

// CPU seconds used while connected for `seconds`.
double measureConnected(modeltest::ConnectionWorld& world, int seconds) {
  if (!connect(world)) {
    std::fprintf(stderr, "connect failed; the model's log:\n");
    for (const auto& line : world.journal.entries()) std::fprintf(stderr, "  %s\n", line.c_str());
    std::exit(1);
  }
  std::this_thread::sleep_for(2s);  // let the connection settle before measuring
  const double before = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double used = cpuSeconds() - before;
  disconnect(world);
  return used;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  int freezes = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (arg == "--freezes") freezes = std::atoi(argv[i + 1]);
  }
  Watch watch;
  modeltest::ConnectionWorld world([&](AppModelEnvironment& environment) {
    std::filesystem::create_directories("/tmp/watchdog-bench");
    watch.settings = std::make_unique<UserDefaults>("/tmp/watchdog-bench/defaults.json");
    watch.settings->setNumber(stallWatchdogIntervalKey, 0);
    StallWatchdogWiring wiring;
    wiring.defaults = watch.settings.get();
    wiring.log = [&](const std::string& line) { watch.lines.add(line); };
    wiring.dependencies.probes.capture = [&](const std::shared_ptr<SerialQueue>& queue,
                                             double timeout, StallWatchdogProbeCompletion done) {
      ++watch.rounds;
      HTTPProbe::runDirect(queue, CaptivePortalHost::current(), captivePortalPath, timeout,
                           std::move(done));
    };
    environment.makeStallWatchdog = makeStallWatchdogFactory(wiring);
  });
  if (!world.failure().empty()) {
    std::printf("skipped: %s\n", world.failure().c_str());
    return world.failure().rfind("skip: ", 0) == 0 ? 0 : 1;
  }
  CaptivePortalHost::set(*CaptivePortalHost::make(modeltest::ConnectionWorld::webServer));
  NetSnapshot::Sources sources;
  sources.log = [&](const std::string& line) { watch.lines.add(line); };
  NetSnapshot::setSources(std::move(sources));

  const double baseline = measureConnected(world, seconds);
  watch.settings->setNumber(stallWatchdogIntervalKey, 5);
  watch.rounds = 0;
  const double watched = measureConnected(world, seconds);
  const int rounds = watch.rounds.load();
  const double perHour = 3600.0 / seconds;
  std::printf("healthy connection, %d s each, interval 5 s\n", seconds);
  std::printf("  baseline (no watchdog): %8.1f ms CPU  = %8.1f ms/hour\n", baseline * 1e3,
              baseline * 1e3 * perHour);
  std::printf("  watched:                %8.1f ms CPU  = %8.1f ms/hour  (%d rounds)\n",
              watched * 1e3, watched * 1e3 * perHour, rounds);
  std::printf("  cost of watching:       %8.1f ms/hour, %.2f ms per round, ratio %.2f\n",
              (watched - baseline) * 1e3 * perHour,
              rounds > 0 ? (watched - baseline) * 1e3 / rounds : 0.0,
              baseline > 0 ? watched / baseline : 0.0);

  if (!connect(world)) return 1;
  for (int i = 0; i < freezes; ++i) {
    // Freeze right after a healthy round, the worst case: the next round is a whole
    // interval away.
    const auto before = watch.rounds.load();
    testing::waitUntil([&] { return watch.rounds.load() > before; }, 30s);
    std::this_thread::sleep_for(200ms);
    const auto frozen = SteadyClock::now();
    world.signalPeer(SIGSTOP);
    const auto begin = watch.lines.waitFor("[Watchdog] STALL begin (trigger=timer)", frozen, 90s);
    world.signalPeer(SIGCONT);
    if (!begin) {
      std::printf("  freeze %d: no STALL begin within 90 s\n", i + 1);
      continue;
    }
    const double delay = std::chrono::duration<double>(*begin - frozen).count();
    std::printf(
        "  freeze %d: STALL begin after %.1f s (one interval + probe timeouts = 5 + 10 + 13 "
        "= 28 s at most)\n",
        i + 1, delay);
    // Thawed: wait for the stall to end before the next freeze.
    testing::waitUntil(
        [&] {
          int ends = 0;
          for (const auto& line : watch.lines.entries()) {
            if (line.starts_with("[Watchdog] STALL end")) ++ends;
          }
          return ends > i;
        },
        90s);
  }
  disconnect(world);
  return 0;
}
