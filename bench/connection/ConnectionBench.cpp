// velmora-connection-bench: how long a usbMux connection takes to come up, in the
// end-to-end setup of the connection tests (root; private namespaces). Prints the
// medians of each step and the model's share against the daemon's own bring-up,
// measured in the same run.
//   velmora-connection-bench [connects] [peer kills]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "tests/connection/ConnectionWorld.h"

using namespace velmora;
using namespace velmora::modeltest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

using velmora::bench::median;
using velmora::bench::ms;

struct Steps {
  std::vector<double> toReady, readyToRequest, requestToDaemonUp, readyToDaemonUp, daemonToModel,
      total;
};

// From `start` (a connect or a rebuild) to the daemon's phase up; false when a step
// never came.
bool measureUp(ConnectionWorld& world, SteadyTime start, Steps& steps) {
  // In these runs the first change of transportReady after the start is to ready.
  const auto ready = world.journal.waitFor("set transportReady", start);
  if (!ready) {
    std::fprintf(stderr, "missing: channel ready\n");
    return false;
  }
  const auto requested = world.journal.waitFor("capture on 1082", *ready);
  const auto up = world.waitPhase("up");
  const auto seen = world.journal.waitFor("model sees daemon up", start);
  if (!requested || !up || !seen) {
    std::fprintf(stderr, "missing:%s%s%s\n", requested ? "" : " capture request",
                 up ? "" : " daemon up", seen ? "" : " model seeing it");
    return false;
  }
  steps.toReady.push_back(ms(*ready - start));
  steps.readyToRequest.push_back(ms(*requested - *ready));
  steps.requestToDaemonUp.push_back(ms(*up - *requested));
  steps.readyToDaemonUp.push_back(ms(*up - *ready));
  steps.daemonToModel.push_back(ms(*seen - *up));
  steps.total.push_back(ms(*up - start));
  return true;
}

void report(const char* what, const char* from, const Steps& steps) {
  std::printf("%s (%zu runs, medians):\n", what, steps.total.size());
  std::printf("  %-44s %8.1f ms\n", (std::string(from) + " -> TCP channel ready").c_str(),
              median(steps.toReady));
  std::printf("  %-44s %8.1f ms\n", "channel ready -> local proxy listening, capture asked",
              median(steps.readyToRequest));
  std::printf("  %-44s %8.1f ms\n", "capture asked -> daemon phase up",
              median(steps.requestToDaemonUp));
  std::printf("  %-44s %8.1f ms  (goal: under 500)\n", "channel ready -> capture up",
              median(steps.readyToDaemonUp));
  std::printf("  %-44s %8.1f ms  (the 1 s status poll)\n", "daemon up -> model sees it",
              median(steps.daemonToModel));
  std::printf("  %-44s %8.1f ms\n", (std::string(from) + " -> capture up").c_str(),
              median(steps.total));
  const double daemonOnly = median(steps.requestToDaemonUp);
  if (daemonOnly > 0) {
    std::printf("  ratio (channel ready -> up) / (daemon's own bring-up): %.2f\n",
                median(steps.readyToDaemonUp) / daemonOnly);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int connects = argc > 1 ? std::atoi(argv[1]) : 5;
  const int kills = argc > 2 ? std::atoi(argv[2]) : 3;
  ConnectionWorld world;
  if (!world.failure().empty()) {
    std::fprintf(stderr, "velmora-connection-bench: %s\n", world.failure().c_str());
    return world.failure().rfind("skip: ", 0) == 0 ? 0 : 1;
  }

  Steps connect;
  for (int i = 0; i < connects; ++i) {
    // Each run starts at its own point of the daemon client's 1-second poll, so the
    // last step is measured over the whole of its range rather than in step with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * i / connects));
    const auto start = SteadyClock::now();
    world.onMain([](AppModel& m) { m.connect(); });
    if (!measureUp(world, start, connect)) {
      std::fprintf(stderr, "connect %d never came up\n", i);
      for (const auto& entry : world.journal.entries())
        std::fprintf(stderr, "  %s\n", entry.c_str());
      return 1;
    }
    const auto stopped = SteadyClock::now();
    world.onMain([](AppModel& m) { m.disconnect(); });
    // The next run starts from a model that knows the tunnel is down.
    if (!world.waitPhase("idle") || !world.journal.waitFor("model sees daemon down", stopped)) {
      return 1;
    }
  }
  report("connect -> capture up", "connect", connect);

  world.onMain([](AppModel& m) { m.connect(); });
  if (!world.waitPhase("up")) return 1;
  Steps rebuild;
  std::vector<double> killToDown;
  for (int i = 0; i < kills; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 * i / kills));
    const auto killed = SteadyClock::now();
    world.killPeer();
    const auto down = world.journal.waitFor("[Reconnect] next attempt in 2.0s", killed);
    if (!down || !world.startPeer()) return 1;
    killToDown.push_back(ms(*down - killed));
    // The rebuild runs when the 2-second reconnect timer fires.
    const auto tick = *down + 2s;
    if (!measureUp(world, tick, rebuild)) {
      std::fprintf(stderr, "rebuild %d never came up\n", i);
      return 1;
    }
  }
  std::printf(
      "killed peer -> loss noticed (median of %d): %.1f ms; then the 2.0 s reconnect delay\n",
      kills, median(killToDown));
  report("reconnect tick -> capture up", "tick", rebuild);
  return 0;
}
