// The daemon client against the real VelmoraDaemon, as root, in private network
// and mount namespaces. A SOCKS5 greeter on 127.0.0.1:1082 stands in for the
// application's proxy, which is all the daemon checks before capture comes up.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/connection/daemon/DaemonTunnelController.h"
#include "platform/Process.h"
#include "tests/connection/DaemonClientHarness.h"
#include "tests/daemon/TestFiles.h"
#include "tests/daemon/control/ControlTestClient.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::ControlTestClient;
using testsupport::slurp;

// The daemon's log, in the folder this build of the daemon keeps it in.
std::string daemonLog() {
  // The first path that exists wins; with neither, the text is empty and a failure message simply
  // lacks the log.
  for (const char* path : {"/var/log/velmora/velmora-daemon.log", "/tmp/velmora-daemon.log"}) {
    if (testsupport::exists(path)) return slurp(path);
  }
  return {};
}

// Answers every SOCKS5 greeting with "no authentication"; nothing more.
class SocksGreeter {
 public:
  SocksGreeter() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1082);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Recorded without leaving the constructor: the thread still starts, so the destructor has
    // something to join.
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      ADD_FAILURE() << "greeter cannot listen on 127.0.0.1:1082";
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set before the shutdown wakes the poll, so the loop ends at its next check. The
  // join comes before listener_ is closed, as serve() uses it until then.
  ~SocksGreeter() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 100 ms limit lets the loop look at stop_ even when nobody connects.
      if (::poll(&p, 1, 100) != 1) continue;
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      char greeting[3];
      pollfd c{client.get(), POLLIN, 0};
      // Three bytes are a greeting that offers one method: version, method count, method. Their
      // values are not checked. A client that sends nothing is dropped after 2 s, since clients
      // are served one at a time.
      if (::poll(&c, 1, 2000) == 1 && ::recv(client.get(), greeting, 3, MSG_WAITALL) == 3) {
        (void)!::send(client.get(), "\x05\x00", 2, MSG_NOSIGNAL);
      }
    }
  }

  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Holds the greeter, the daemon and the client as optionals, so that a test can end one of them
// midway and TearDown can fix the order. SetUp enters the namespaces first, because the port, the
// daemon and its routes must all be inside them. The client is only created there; each test calls
// start() itself.
class DaemonClientEndToEnd : public testing::Test {
 protected:
  std::optional<SocksGreeter> greeter;
  std::optional<ChildProcess> daemon;
  std::optional<testsupport::DaemonClientHarness> client;

  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    greeter.emplace();
    // A failed ASSERT leaves only startDaemon(), so the check here is what stops SetUp as well.
    ASSERT_NO_FATAL_FAILURE(startDaemon());
    client.emplace(SerialQueue::create("test.main"));
  }
  // The client goes while its daemon still runs, and the greeter outlives both. Resetting an empty
  // optional does nothing, so this also works after an incomplete SetUp.
  void TearDown() override {
    client.reset();
    daemon.reset();
    greeter.reset();
  }

  // Also used to restart the daemon within a test. It returns once a status request is answered,
  // so the control socket is usable from then on.
  void startDaemon() {
    std::string error;
    daemon = ChildProcess::start({VELMORA_DAEMON_PATH}, "/tmp/daemon.out", &error);
    ASSERT_TRUE(daemon) << error;
    ASSERT_TRUE(testsupport::waitUntil(
        [] { return ControlTestClient(controlSocketPath).status().has_value(); }, 15s, 20ms))
        << daemonLog();
  }

  // Reads all fields in one block on the main queue, so a failure message shows a single
  // consistent state.
  std::string state() {
    return client->onMain([](const DaemonTunnelController& c) {
      return std::string("up=") + (c.isUp() ? "true" : "false") + " utun='" + c.utun() +
             "' error='" + c.lastError().value_or("") + "'";
    });
  }
  // Up means more than isUp(): the interface is named, full capture and DNS are on, and no error
  // is left over.
  static bool up(const DaemonTunnelController& c) {
    return c.isUp() && c.utun().starts_with("utun") && c.fullCapture() && c.dns() && !c.lastError();
  }
  void switchOn() {
    // The empty list means no scoped routes; up() then expects full capture.
    client->onMain([](DaemonTunnelController& c) { c.apply(true, 1082, {}, true); });
    ASSERT_TRUE(client->waitUntil(up)) << state() << "\n" << daemonLog();
  }
  static std::string routes() {
    std::string out;
    testsupport::run({testsupport::ipTool(), "-o", "-4", "route", "show"}, &out);
    return out;
  }
};

TEST_F(DaemonClientEndToEnd, GoesFromIdleToUpAndItsEndOrphansTheTunnel) {
  client->start({});
  // Waits for a first status, so that the false below is what the daemon reported and not just the
  // initial value.
  ASSERT_TRUE(client->waitUntil([](const auto& c) { return c.lastStatusAt().has_value(); }))
      << client->logText();
  EXPECT_FALSE(client->onMain([](const auto& c) { return c.isUp(); }));

  ASSERT_NO_FATAL_FAILURE(switchOn());
  const std::string utun = client->onMain([](const auto& c) { return c.utun(); });
  // The two halves together cover all of IPv4, and as /1 routes each is preferred to a /0 default
  // route, which can stay in place.
  EXPECT_NE(routes().find("0.0.0.0/1 dev " + utun), std::string::npos) << routes();
  EXPECT_NE(routes().find("128.0.0.0/1 dev " + utun), std::string::npos) << routes();

  // The application goes away without a word: its connection's end is enough.
  client->drop();
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return routes().find(utun) == std::string::npos; }, 20s, 50ms))
      << routes();
  EXPECT_NE(daemonLog().find("[xpc] controlling app is gone — disabling the orphaned tunnel"),
            std::string::npos)
      << daemonLog();
}

TEST_F(DaemonClientEndToEnd, DisableBeforeExitSwitchesCaptureOff) {
  client->start({});
  ASSERT_NO_FATAL_FAILURE(switchOn());
  client->onMain([](DaemonTunnelController& c) { c.disableBeforeExit(); });
  // The log line shows the daemon's answer; the wait after it shows that the client's own state
  // followed.
  EXPECT_TRUE(client->waitLog("[xpc] disable-before-exit ok=true")) << client->logText();
  EXPECT_TRUE(client->waitUntil([](const auto& c) { return !c.isUp() && c.utun().empty(); }))
      << state();
}

TEST_F(DaemonClientEndToEnd, AKilledDaemonIsReachedAgainOnTheNextTick) {
  client->start({});
  ASSERT_NO_FATAL_FAILURE(switchOn());

  // Counted before the kill, so that only an error logged afterwards satisfies waitLogFrom.
  const size_t logged = client->logCount();
  daemon->stop(SIGKILL, 5s);
  daemon.reset();
  EXPECT_TRUE(client->waitUntil([](const auto& c) { return !c.isUp() && c.utun().empty(); }))
      << state();
  EXPECT_TRUE(client->waitLogFrom(logged, "[xpc] error: ")) << client->logText();

  // Restarted, it is reached by the next poll without any retry of the client's own.
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // lastStatusAt still holds a time from before the kill, so a value alone proves nothing; it must
  // be later than this moment on the queue's clock.
  const auto restarted = client->main->now();
  EXPECT_TRUE(client->waitUntil([&](const auto& c) {
    return c.lastStatusAt() && *c.lastStatusAt() > restarted;
  })) << client->logText();
  // Reaching the new daemon does not bring the tunnel back: capture is requested again and must
  // come up fully.
  ASSERT_NO_FATAL_FAILURE(switchOn());
}

}  // namespace
}  // namespace velmora
