// Time of whole diagnostics runs under the real clock, with each step's share: a healthy
// connection, one whose phone went silent, and one whose phone went away. Root only (private
// namespaces). The baseline is the run's own fixed waits (1.3 s service wait, 0.3 s port wait),
// measured against in the same run: a healthy run should stay under 3 s, and a run with the phone
// gone under the limits of the steps it runs.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/health/DiagnosticsRealWorld.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"

using namespace std::chrono_literals;
using velmora::AppModel;
using velmora::DiagnosticStep;
using velmora::testing::DiagnosticsRealWorld;

namespace {

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Runs `runs` times and prints each step's mean share and the whole run's mean.
double measure(DiagnosticsRealWorld& w, const char* name, int runs, double limitMs) {
  std::vector<std::string> order;
  std::map<std::string, double> share;
  double total = 0;
  std::vector<DiagnosticStep> last;
  for (int i = 0; i < runs; ++i) {
    last = w.run();
    total += ms(w.took());
    double previous = 0;
    for (const auto& [id, at] : w.stepTimes()) {
      if (!share.count(id)) order.push_back(id);
      share[id] += ms(at) - previous;
      previous = ms(at);
    }
    if (!share.count("report")) order.push_back("report");
    share["report"] += ms(w.took()) - previous;
  }
  const double mean = total / runs;
  std::printf("%s: %d runs, mean %.0f ms (%.2f x the fixed waits of 1600 ms; limit %.0f ms: %s)\n",
              name, runs, mean, mean / 1600.0, limitMs, mean <= limitMs ? "within" : "OVER");
  for (const auto& id : order) {
    std::string state = "-";
    for (const auto& step : last) {
      if (step.id == id) state = std::string(velmora::toString(step.state));
    }
    std::printf("  %-9s %8.1f ms %5.1f%%  %s\n", id.c_str(), share[id] / runs,
                100.0 * share[id] / total, state.c_str());
  }
  return mean;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  DiagnosticsRealWorld w;
  if (!w.failure().empty()) {
    std::fprintf(stderr, "diagnostics bench: %s\n", w.failure().c_str());
    return w.failure().rfind("skip: ", 0) == 0 ? 0 : 1;
  }
  if (!w.connectAndWaitUp()) {
    std::fprintf(stderr, "diagnostics bench: the connection does not come up\n");
    return 1;
  }
  w.run();  // warm-up: first connections, caches
  const double healthy = measure(w, "healthy", runs, 3000);

  // The phone goes silent: its connection stays open, nothing comes back.
  const std::string ip = velmora::testsupport::ipTool();
  if (!velmora::testsupport::run({ip, "link", "set", "veth0", "down"})) return 1;
  // Service 1.3 s, network 2 s, port 2.3 s, link 3 s (4 s at most), and the report's snapshot.
  const double silent = measure(w, "phone silent", runs, 1300 + 2000 + 2300 + 4000 + 8000);
  if (!velmora::testsupport::run({ip, "link", "set", "veth0", "up"})) return 1;

  w.world.killPeer();
  if (!velmora::testing::waitUntil(
          [&] { return !w.world.onMain([](AppModel& m) { return m.transportReady(); }); }, 10s)) {
    std::fprintf(stderr, "diagnostics bench: the model never saw the phone go\n");
    return 1;
  }
  // Service 1.3 s, network 2 s, port 2.3 s, link 4 s, and the report's snapshot (2 s path,
  // two tools of 3 s each).
  const double gone = measure(w, "phone gone", runs, 1300 + 2000 + 2300 + 4000 + 8000);
  std::printf("ratio phone silent / healthy: %.2f, phone gone / healthy: %.2f\n", silent / healthy,
              gone / healthy);
  return healthy <= 3000 ? 0 : 2;
}
