// The stall watchdog of a real connection: the model over the fake usbmuxd and the test
// peer with the real daemon, as root in private namespaces (see ConnectionWorld), with
// "StallWatchdogInterval" 5. Each case breaks one segment and waits for the verdict.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "app/health/NetSnapshot.h"
#include "app/health/StallWatchdogWiring.h"
#include "tests/connection/ConnectionWorld.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using modeltest::ConnectionWorld;
using SteadyClock = std::chrono::steady_clock;

// A resolver for the phone's side only: every A question is answered with the web server.
const char* const phoneResolver = R"(import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
while True:
    q, peer = s.recvfrom(512)
    if len(q) < 12:
        continue
    i = 12
    while i < len(q) and q[i] != 0:
        i += 1 + q[i]
    qtype = q[i + 1:i + 3]
    a = qtype == b"\x00\x01"
    head = q[:2] + b"\x81\x80" + q[4:6] + (b"\x00\x01" if a else b"\x00\x00") + b"\x00\x00\x00\x00"
    answer = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + bytes([203, 0, 113, 10]) if a else b""
    s.sendto(head + q[12:i + 5] + answer, peer)
)";

// One watched connection; the world is built first thing (it enters the namespaces).
class WatchedConnection {
 public:
  explicit WatchedConnection(const CaptivePortalHost& host)
      : world_([this](AppModelEnvironment& environment) {
          // Runs once the namespaces are entered, so the file lands in the private /tmp.
          settings_ = makeSettings();
          StallWatchdogWiring wiring;
          wiring.defaults = settings_.get();
          wiring.log = [this](const std::string& line) { lines.add(line); };
          environment.makeStallWatchdog = makeStallWatchdogFactory(wiring);
        }) {
    // The host and the snapshot sources are set through static calls, so they apply beyond this
    // object. They are in place before connect(), so the first probe already uses them.
    CaptivePortalHost::set(host);
    NetSnapshot::Sources sources;
    sources.log = [this](const std::string& line) { lines.add(line); };
    NetSnapshot::setSources(std::move(sources));
  }
  // The sources' log callback holds this, so the system sources go back in before the members are
  // destroyed.
  ~WatchedConnection() { NetSnapshot::setSources(NetSnapshot::systemSources()); }

  ConnectionWorld& world() { return world_; }

  bool connect() {
    // Taken before connect() is called, so that an entry written early still counts as later than
    // start. The phase alone does not tell that the model has seen the daemon up, hence the second
    // wait.
    const auto start = SteadyClock::now();
    world_.onMain([](AppModel& m) { m.connect(); });
    return world_.waitPhase("up").has_value() &&
           world_.journal.waitFor("model sees daemon up", start).has_value();
  }

  // The first line starting with `prefix` after the first `skip` such lines.
  std::optional<std::string> waitForPrefix(const std::string& prefix, std::size_t skip = 0,
                                           std::chrono::milliseconds timeout = 90s) {
    std::optional<std::string> found;
    testing::waitUntil(
        [&] {
          // The whole log is read again on each poll, so the count restarts at zero. With skip 1,
          // the first match compares 0 with 1 and moves on; the second compares 1 with 1 and is
          // returned.
          std::size_t seen = 0;
          for (const auto& line : lines.entries()) {
            if (line.starts_with(prefix) && seen++ == skip) {
              found = line;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  modeltest::TimedJournal lines;

 private:
  static std::unique_ptr<UserDefaults> makeSettings() {
    const fs::path file = fs::path("/tmp") / "velmora-watchdog-e2e" / "defaults.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "{\"StallWatchdogInterval\": 5}";
    return std::make_unique<UserDefaults>(file);
  }
  // Declared before world_, because the hook given to world_'s constructor already assigns it.
  // Members are destroyed in reverse order, so the settings and lines also outlive the world whose
  // watchdog uses them.
  std::unique_ptr<UserDefaults> settings_;
  ConnectionWorld world_;
};

// A macro rather than a function, because GTEST_SKIP and ASSERT_EQ return from the function they
// stand in, and that has to be the test itself. A failure text starting with "skip: " skips the
// test; another non-empty text fails it.
#define VELMORA_WORLD_OR_SKIP(world)                                                  \
  do {                                                                                \
    if ((world).failure().rfind("skip: ", 0) == 0) GTEST_SKIP() << (world).failure(); \
    ASSERT_EQ((world).failure(), "");                                                 \
  } while (0)

const std::string linkVerdict = "verdict=LINK or IPHONE process \u2014 no mux channel answers";

TEST(WatchdogEndToEnd, FrozenPhoneOpensAStallThatEndsWhenItAnswersAgain) {
  WatchedConnection c(*CaptivePortalHost::make(ConnectionWorld::webServer));
  VELMORA_WORLD_OR_SKIP(c.world());
  ASSERT_TRUE(c.connect()) << c.world().daemonLog();
  // The line may already have been logged during connect(), so the clock's epoch is given as start
  // time to accept older entries.
  ASSERT_TRUE(c.lines.waitFor(
      "[Watchdog] started: interval=5s probe=http://203.0.113.10/hotspot-detect.html "
      "socks=127.0.0.1:1082",
      SteadyClock::time_point{}));
  // A good round has to come first, or the stall below could not be put down to the stopped peer.
  const auto healthy = c.waitForPrefix("[Watchdog] ok | A ok ");
  ASSERT_TRUE(healthy) << c.world().daemonLog();
  EXPECT_NE(healthy->find("| C T1 ok "), std::string::npos) << *healthy;
  EXPECT_NE(healthy->find("| phone: QX-PROBE "), std::string::npos) << *healthy;

  // SIGSTOP halts the process but leaves its sockets open, so the probes meet silence rather than
  // a closed connection.
  c.world().signalPeer(SIGSTOP);
  ASSERT_TRUE(c.waitForPrefix("[Watchdog] STALL begin (trigger="));
  ASSERT_TRUE(c.lines.waitFor("[Net] snapshot (stall)", SteadyClock::time_point{}, 30s));
  EXPECT_TRUE(c.waitForPrefix("[Net] IPv4 addresses: ", 0, 30s));
  EXPECT_TRUE(c.waitForPrefix("[Net] nwi: ", 0, 30s));
  const auto first = c.waitForPrefix("[Watchdog] STALL +");
  // Skipping one match gives the second round line, whose verdict must still be the link while the
  // peer stays stopped.
  const auto second = c.waitForPrefix("[Watchdog] STALL +", 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find(linkVerdict), std::string::npos) << *first;
  EXPECT_NE(second->find(linkVerdict), std::string::npos) << *second;

  c.world().signalPeer(SIGCONT);
  const auto end = c.waitForPrefix("[Watchdog] STALL end after ");
  ASSERT_TRUE(end);
  EXPECT_NE(end->find("failing round(s), last verdict: LINK or IPHONE process"), std::string::npos)
      << *end;
}

TEST(WatchdogEndToEnd, FailingDNSProxyIsNamed) {
  // Only the phone can resolve this name: this computer asks the daemon's proxy, whose upstream
  // is out of reach here.
  WatchedConnection c(*CaptivePortalHost::make("portal.velmora.test"));
  VELMORA_WORLD_OR_SKIP(c.world());
  // The resolver is started before connect(), so that the phone's side can resolve the name by the
  // time the first probe asks for it.
  fs::create_directories("/tmp/phone-dns");
  std::ofstream("/tmp/phone-dns/resolver.py") << phoneResolver;
  auto resolver =
      c.world().startInSrv({"python3", "/tmp/phone-dns/resolver.py"}, "/tmp/phone-dns/log");
  ASSERT_TRUE(resolver);
  ASSERT_TRUE(c.connect()) << c.world().daemonLog();
  // The verdict rests on a pattern: A and the DNS query fail while B, which leaves the name to the
  // phone, passes. A dead link would fail B as well.
  const auto stall = c.waitForPrefix("[Watchdog] STALL +0s ");
  ASSERT_TRUE(stall);
  EXPECT_NE(stall->find("verdict=MAC daemon DNS proxy \u2014 SOCKS path works, DNS queries get no "
                        "answer | A FAIL dns-or-connect (timeout"),
            std::string::npos)
      << *stall;
  EXPECT_NE(stall->find("| B ok "), std::string::npos) << *stall;
  EXPECT_NE(stall->find("| DNS FAIL dns-proxy "), std::string::npos) << *stall;
}

TEST(WatchdogEndToEnd, TargetsOutOfThePhonesReachNameCellularEgress) {
  WatchedConnection c(*CaptivePortalHost::make("203.0.113.11"));
  VELMORA_WORLD_OR_SKIP(c.world());
  ASSERT_TRUE(c.connect()) << c.world().daemonLog();
  const auto stall = c.waitForPrefix("[Watchdog] STALL +0s ");
  ASSERT_TRUE(stall);
  EXPECT_NE(stall->find("verdict=IPHONE cellular egress \u2014 link and mux server answer, "
                        "outbound dials fail"),
            std::string::npos)
      << *stall;
  // A SOCKS reply did arrive, though a refusing one, which fits a link and mux server that still
  // answer.
  EXPECT_NE(stall->find("| B FAIL socks-reply ("), std::string::npos) << *stall;
}

}  // namespace
}  // namespace velmora
