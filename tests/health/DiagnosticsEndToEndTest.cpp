// Whole diagnostics runs against the real daemon, the fake usbmuxd, the test peer and a
// test resolver, as root in private namespaces (see DiagnosticsRealWorld), one injected
// fault per case.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/connection/daemon/DaemonTunnelController.h"
#include "app/health/CaptivePortalHost.h"
#include "app/health/Diagnostics.h"
#include "app/health/DiagnosticsSources.h"
#include "daemon/system/DaemonProcess.h"
#include "tests/daemon/TestFiles.h"
#include "tests/daemon/control/ControlTestClient.h"
#include "tests/health/DiagnosticsRealWorld.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using modeltest::ConnectionWorld;
using State = DiagnosticStep::State;

class DiagnosticsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure text starting with "skip: " means the setup cannot be made here, so the case is
    // skipped; other failure text makes the assertion below fail. Either way GoogleTest does not
    // run the test body, so the cases may take a complete world for granted.
    if (w_.failure().rfind("skip: ", 0) == 0) GTEST_SKIP() << w_.failure();
    ASSERT_EQ(w_.failure(), "");
  }

  // The step with that key, checked.
  static DiagnosticStep expectStep(const std::vector<DiagnosticStep>& steps, const std::string& id,
                                   State state, const std::string& detailStart = "") {
    for (const auto& step : steps) {
      if (step.id != id) continue;
      EXPECT_EQ(toString(step.state), toString(state)) << id << ": " << step.detail;
      EXPECT_TRUE(step.detail.starts_with(detailStart)) << id << ": " << step.detail;
      return step;
    }
    ADD_FAILURE() << "no step " << id;
    return {};
  }

  testing::DiagnosticsRealWorld w_;
  // Must stay declared after w_: members are initialised in declaration order and this reference
  // binds to a member of w_.
  ConnectionWorld& world_ = w_.world;
};

TEST_F(DiagnosticsEndToEnd, AllHealthy) {
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  const auto steps = w_.run();
  expectStep(steps, "service", State::passed, "running, tunnel utun");
  expectStep(steps, "port", State::passed, "port 1082 belongs to Velmora");
  expectStep(steps, "link", State::passed, "the iPhone answered in ");
  expectStep(steps, "cellular", State::passed, "a test page loaded through the iPhone in ");
  expectStep(steps, "capture", State::passed,
             "a connection made the normal way came back from the iPhone");
  expectStep(steps, "dns", State::passed, "answered in ");
  expectStep(steps, "internet", State::passed, "a test page loaded in ");
  expectStep(steps, "network", State::passed, "online; ");
  EXPECT_EQ(w_.summary(),
            "Everything works: this computer's traffic is going out through your iPhone's "
            "cellular connection.");
  const std::string text = w_.report();
  EXPECT_NE(text.find("Connection type: usbMux, connecting: true, iPhone in: true"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Network snapshot:\n  "), std::string::npos) << text;
  const auto log = w_.log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "[Diagnose] Velmora Connect diagnostics");
}

TEST_F(DiagnosticsEndToEnd, DaemonStopped) {
  // stol stops at the first character that is not a digit, so a line end after the number does no
  // harm.
  const auto pid = std::stol(testsupport::slurp(daemonPidPath));
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
  // SIGTERM only asks the daemon to stop. Without this wait the run could still get an answer from
  // it on the control socket.
  ASSERT_TRUE(testing::waitUntil(
      [] { return !testsupport::ControlTestClient(controlSocketPath).status().has_value(); }, 10s));
  // run makes the diagnostics here, after the daemon has gone, so their client has never known it
  // alive. Nothing called connect either, which is why the port step is skipped and not failed.
  const auto steps = w_.run();
  expectStep(steps, "service", State::failed, "not answering");
  expectStep(steps, "port", State::skipped, "not connected");
  EXPECT_EQ(w_.summary(),
            "Velmora's background service is not running. Install the Velmora package again; "
            "that restarts it.");
}

TEST_F(DiagnosticsEndToEnd, TunUnavailable) {
  ASSERT_TRUE(testsupport::run({"mount", "--bind", "/dev/null", "/dev/net/tun"}));
  w_.makeDiagnostics();
  world_.onMain([](AppModel& m) { m.connect(); });
  ASSERT_TRUE(testing::waitUntil(
      [&] { return world_.main->sync([&] { return w_.client->lastError().has_value(); }); }, 20s))
      << world_.daemonLog();
  ASSERT_TRUE(testing::waitUntil(
      [&] { return world_.onMain([](AppModel& m) { return m.transportReady(); }); }, 10s));
  const auto steps = w_.run();
  expectStep(steps, "service", State::failed,
             "running, but it has not taken over this computer's traffic (");
  expectStep(steps, "capture", State::failed, "the tunnel is not up");
  EXPECT_TRUE(w_.summary().starts_with("Velmora's background service did not start the tunnel."));
}

TEST_F(DiagnosticsEndToEnd, AnotherTunnelWithAnAddress) {
  const std::string ip = testsupport::ipTool();
  // A TUN device named like a WireGuard link stands in for one (no module needed).
  ASSERT_TRUE(testsupport::run({ip, "tuntap", "add", "dev", "wg0", "mode", "tun"}));
  ASSERT_TRUE(testsupport::run({ip, "addr", "add", "10.8.0.2/24", "dev", "wg0"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "wg0", "up"}));
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  const auto steps = w_.run();
  const std::string network = expectStep(steps, "network", State::warning, "online; ").detail;
  EXPECT_NE(network.find("; other tunnel: wg0 10.8.0.2/24"), std::string::npos) << network;
  EXPECT_EQ(network.find("utun"), std::string::npos) << "the daemon's own device";
  expectStep(steps, "internet", State::passed);
  EXPECT_EQ(w_.summary(),
            "Everything works. One thing to know: another VPN or network filter is active "
            "(wg0 10.8.0.2/24). If Velmora stops passing traffic, turn that one off.");
}

TEST_F(DiagnosticsEndToEnd, StrayListenerOnTheProxyPortWhileThePhoneIsAway) {
  world_.killPeer();
  testing::TcpServer stray([](UniqueFd) {}, 1082);
  w_.makeDiagnostics();
  world_.onMain([](AppModel& m) { m.connect(); });
  ASSERT_TRUE(world_.onMain([](AppModel& m) { return m.isForwarding(); }));
  const auto steps = w_.run();
  expectStep(steps, "port", State::failed, "something else answered on port 1082");
  expectStep(steps, "link", State::failed, "waiting for the iPhone");
  expectStep(steps, "cellular", State::skipped, "needs the iPhone connection");
  EXPECT_TRUE(w_.summary().starts_with("Another app on this computer is answering on port 1082"));
  world_.onMain([](AppModel& m) { m.disconnect(); });
}

TEST_F(DiagnosticsEndToEnd, PeerGoneAfterConnecting) {
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  world_.killPeer();
  // The model needs a moment to notice the loss, and a run started sooner could still see the
  // transport as ready.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return !world_.onMain([](AppModel& m) { return m.transportReady(); }); }, 10s));
  const auto steps = w_.run();
  expectStep(steps, "link", State::failed);
  expectStep(steps, "internet", State::skipped, "needs the iPhone connection");
  EXPECT_TRUE(w_.summary().starts_with("The iPhone is not connected.")) << w_.summary();
}

TEST_F(DiagnosticsEndToEnd, PeerNeverAnswers) {
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  // The link to the phone goes silent: its connection stays open but nothing comes back.
  ASSERT_TRUE(testsupport::run({testsupport::ipTool(), "link", "set", "veth0", "down"}));
  const auto steps = w_.run();
  expectStep(steps, "port", State::passed, "port 1082 belongs to Velmora");
  expectStep(steps, "link", State::failed, "the iPhone stopped answering");
  expectStep(steps, "cellular", State::skipped, "needs the iPhone connection");
  EXPECT_TRUE(w_.summary().starts_with("The iPhone is not connected.")) << w_.summary();
}

TEST_F(DiagnosticsEndToEnd, WebTargetBehindThePhoneStopped) {
  // Nothing serves this port behind the phone, as if the web server had stopped.
  ASSERT_TRUE(CaptivePortalHost::set(*CaptivePortalHost::make(ConnectionWorld::webServer, 81)));
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  const auto steps = w_.run();
  expectStep(steps, "link", State::passed);
  // The link passes and the phone itself sends the refusal, which places the fault behind the
  // phone. The capture step still passes, so it does not depend on this web target.
  expectStep(steps, "cellular", State::failed,
             "FAIL socks-reply (0x05 refused: phone could not dial)");
  expectStep(steps, "capture", State::passed);
  expectStep(steps, "internet", State::failed, "FAIL ");
  EXPECT_TRUE(w_.summary().starts_with("The iPhone is connected but cannot reach the internet"));
}

TEST_F(DiagnosticsEndToEnd, CaptureRoutesDeleted) {
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  const std::string ip = testsupport::ipTool();
  ASSERT_TRUE(testsupport::run({ip, "route", "del", "0.0.0.0/1"}));
  ASSERT_TRUE(testsupport::run({ip, "route", "del", "128.0.0.0/1"}));
  const auto steps = w_.run();
  // This probe goes through the local proxy port and not through the routes, so it still passes
  // and sets a capture fault apart from a phone fault.
  expectStep(steps, "cellular", State::passed);
  expectStep(steps, "capture", State::failed,
             "connections made the normal way do not reach Velmora");
  expectStep(steps, "internet", State::failed, "FAIL ");
}

TEST_F(DiagnosticsEndToEnd, ResolverAnswers503) {
  // The resolver keeps accepting queries and answers them with an HTTP error, so the fault lies in
  // the lookup and not in reaching the server.
  w_.doh->setMode(testpeer::TestDoHServer::Mode::status503);
  w_.makeDiagnostics();
  ASSERT_TRUE(w_.connectAndWaitUp()) << world_.daemonLog();
  const auto steps = w_.run();
  expectStep(steps, "capture", State::passed);
  // The proxy answers nothing when its upstream fails, so the probe waits out its limit.
  expectStep(steps, "dns", State::failed, "FAIL dns-proxy (no reply on 127.0.0.1:53/15353) ");
  EXPECT_TRUE(w_.summary().starts_with("Website names are not being looked up.")) << w_.summary();
}

}  // namespace
}  // namespace velmora
