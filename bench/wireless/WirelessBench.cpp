// velmora-wireless-bench: the awdl transport in the end-to-end setup of the wireless
// tests (root; private namespaces), against the usbMux path of the connection tests'
// setup. One mode per process, since each setup owns the process's namespaces;
// bench/wireless/run runs both and prints the ratio.
//   velmora-wireless-bench awdl|usbMux [MiB] [rounds]
// Prints "download SECONDS" (the median of three downloads of MiB through curl
// --socks5-hostname) and,
// for awdl, the medians over rounds of the phone's TCP service withdrawn and published
// again: from avahi-publish's start to the browser's result holding the service, and
// from that result to the first channel ready and to the capture request.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/BenchStats.h"
#include "tests/connection/ConnectionWorld.h"
#include "tests/daemon/TestFiles.h"
#include "tests/support/TestNamespaces.h"
#include "tests/wireless/WirelessWorld.h"

using namespace velmora;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

using velmora::bench::median;
using velmora::bench::ms;

// One download through the local proxy; seconds, or a negative value when it failed.
double downloadOnce(const std::string& host, std::uint64_t bytes) {
  ProcessOptions options;
  options.deadline = 600s;
  const auto start = SteadyClock::now();
  const auto r = runProcess({"curl", "-sf", "-o", "/dev/null", "-w", "%{size_download}",
                             "--socks5-hostname", "127.0.0.1:1082", "http://" + host + "/big.bin"},
                            options);
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  if (!r.succeeded() || std::strtoull(r.out.c_str(), nullptr, 10) != bytes) {
    std::fprintf(stderr, "download failed: %s %s\n", r.out.c_str(), r.err.c_str());
    return -1;
  }
  return seconds;
}

// The median of three downloads: the machine is shared, one figure alone is noise.
double download(const std::string& host, std::uint64_t bytes) {
  std::vector<double> seconds;
  for (int i = 0; i < 3; ++i) {
    const double s = downloadOnce(host, bytes);
    if (s < 0) return s;
    seconds.push_back(s);
  }
  return median(seconds);
}

int runAwdl(std::uint64_t bytes, int rounds) {
  using wirelesstest::WirelessWorld;
  WirelessWorld::Options o;
  o.links = {{"awdl0", "", ""}};
  o.discovery = true;
  o.bigFileBytes = bytes;
  WirelessWorld world(o);
  if (!world.failure().empty()) {
    std::fprintf(stderr, "%s\n", world.failure().c_str());
    return 2;
  }
  if (!world.startOnPhone("peer", {VELMORA_TEST_PEER_PATH, "--tcp-listen", "[::]:7001",
                                   "--udp-datagrams", "[::]:7002"}) ||
      !world.waitPhoneOutput("peer", "listening udp-datagrams") ||
      !world.publish("pubU", "_velmoramux._udp", 7002)) {
    std::fprintf(stderr, "phone set-up failed: %s\n", world.failure().c_str());
    return 2;
  }
  world.onMain([](AppModel& m) {
    m.setTransportMode(TransportMode::awdl);
    m.connect();
  });
  std::vector<double> toPublished, toReady, toCapture;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      const auto gone = SteadyClock::now();
      world.stopOnPhone("pubT");
      if (!world.journal.waitFor("capture off", gone)) return 3;
    }
    const auto before = SteadyClock::now();
    if (!world.publish("pubT", "_velmoramux._tcp", 7001)) return 3;
    // The service appears to this side with the browser's result that holds it.
    const auto appeared = world.journal.waitFor(
        "[FwdMux-Browser-T] results=1 [Velmora._velmoramux._tcp.local.{awdl0:wiredEthernet}]",
        before);
    const auto ready = world.journal.waitFor("[FwdMux] T1 ready (1/2)", before);
    const auto ready2 = world.journal.waitFor("[FwdMux] T2 ready (1/2)", before, 1ms);
    const auto capture = world.journal.waitFor("capture on 1082", before);
    if ((!ready && !ready2) || !capture || !appeared) {
      std::fprintf(stderr, "round %d never came up\n", round);
      return 3;
    }
    const auto first = ready && ready2 ? std::min(*ready, *ready2) : (ready ? *ready : *ready2);
    toPublished.push_back(ms(*appeared - before));
    toReady.push_back(ms(first - *appeared));
    toCapture.push_back(ms(*capture - *appeared));
  }
  std::printf("publish-to-seen-ms %.1f\nservice-to-ready-ms %.1f\nservice-to-capture-ms %.1f\n",
              median(toPublished), median(toReady), median(toCapture));
  const double seconds = download(WirelessWorld::webServer, bytes);
  if (seconds < 0) return 4;
  std::printf("download %.3f\n", seconds);
  return 0;
}

int runUsbMux(std::uint64_t bytes) {
  modeltest::ConnectionWorld world;
  if (!world.failure().empty()) {
    std::fprintf(stderr, "%s\n", world.failure().c_str());
    return 2;
  }
  std::string out;
  if (!testsupport::run({"truncate", "-s", std::to_string(bytes), "/tmp/www/big.bin"}, &out)) {
    std::fprintf(stderr, "no big file: %s\n", out.c_str());
    return 2;
  }
  const auto start = SteadyClock::now();
  world.onMain([](AppModel& m) { m.connect(); });
  if (!world.journal.waitFor("capture on 1082", start)) return 3;
  const double seconds = download(modeltest::ConnectionWorld::webServer, bytes);
  if (seconds < 0) return 4;
  std::printf("download %.3f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (mode == "awdl") return runAwdl(mib << 20, std::max(rounds, 1));
  if (mode == "usbMux") return runUsbMux(mib << 20);
  std::fprintf(stderr, "usage: velmora-wireless-bench awdl|usbMux [MiB] [rounds]\n");
  return 2;
}
