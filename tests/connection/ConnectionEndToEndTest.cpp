// The application model over the fake usbmuxd and the test peer with the real
// daemon, as root in private namespaces (see ConnectionWorld).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tests/connection/ConnectionWorld.h"
#include "tests/daemon/TestFiles.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::modeltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The start time is taken before connect(), so an earlier "up" entry cannot satisfy the journal
// wait. Two views have to agree: the daemon's own status, and the model's client, which may learn
// of it later. Each wait has its own 20 s limit, and the second is skipped when the first fails.
bool connectAndWaitUp(ConnectionWorld& world) {
  const auto start = Clock::now();
  world.onMain([](AppModel& m) { m.connect(); });
  return world.waitPhase("up").has_value() &&
         world.journal.waitFor("model sees daemon up", start).has_value();
}

TEST(ConnectionEndToEnd, TrafficAndDnsGoThroughTheCaptureAndThePhone) {
  ConnectionWorld world;
  VELMORA_WORLD_OR_SKIP(world);
  // This fetch has to fail first, or the successful one after connecting would prove nothing about
  // the tunnel.
  EXPECT_FALSE(world.curlPage(2).succeeded()) << "only the capture reaches the web server";

  ASSERT_TRUE(connectAndWaitUp(world)) << world.daemonLog();
  EXPECT_TRUE(world.journal.contains("capture on 1082"));
  const auto page = world.curlPage(10);
  EXPECT_TRUE(page.succeeded()) << page.err << world.daemonLog();
  EXPECT_EQ(page.out, ConnectionWorld::page);
  const auto forwarder = world.onMain([](AppModel& m) { return m.muxForwarder(); });
  ASSERT_TRUE(forwarder);
  EXPECT_GE(forwarder->totalConnections(), 1) << "the page came through the local proxy";

  const auto dig = world.dig({"AAAA", "example.com"});
  EXPECT_NE(dig.out.find("status: NOERROR"), std::string::npos) << dig.out;
  // dig is given no server, so this line shows which resolver the system configuration leads to
  // while connected.
  EXPECT_NE(dig.out.find("SERVER: 127.0.0.1#53"), std::string::npos) << dig.out;

  // The statistics follow within a second or two.
  EXPECT_TRUE(testing::waitUntil(
      [&] { return world.onMain([](AppModel& m) { return m.totalConnections() >= 1; }); }, 5s));
}

TEST(ConnectionEndToEnd, AKilledPeerIsRedialledWithGrowingDelays) {
  ConnectionWorld world;
  VELMORA_WORLD_OR_SKIP(world);
  ASSERT_TRUE(connectAndWaitUp(world)) << world.daemonLog();
  const auto killed = Clock::now();
  world.killPeer();
  // Entries are compared whole, so the delay's wording must match exactly. Every wait here
  // searches from the kill onwards, which means the order of the entries among themselves is not
  // checked.
  ASSERT_TRUE(world.journal.waitFor("[Reconnect] next attempt in 2.0s", killed));
  EXPECT_TRUE(world.journal.waitFor("capture off", killed));
  EXPECT_TRUE(world.waitPhase("idle"));
  // The first rebuild finds no phone app; the peer is back before the second.
  ASSERT_TRUE(world.journal.waitFor("[Reconnect] next attempt in 4.0s", killed));
  // The 4.0s entry marks the start of the second delay, and the peer has to be listening before it
  // runs out. A slower start would make the second attempt fail too, and the count of 2 expected
  // below would be wrong.
  ASSERT_TRUE(world.startPeer()) << world.failure();
  ASSERT_TRUE(
      world.journal.waitFor("[Reconnect] main channel re-established after 2 attempt(s)", killed));
  ASSERT_TRUE(world.waitPhase("up")) << world.daemonLog();
  const auto page = world.curlPage(10);
  EXPECT_TRUE(page.succeeded()) << page.err;
}

TEST(ConnectionEndToEnd, UnpluggingThePhoneStopsEverything) {
  ConnectionWorld world;
  VELMORA_WORLD_OR_SKIP(world);
  ASSERT_TRUE(connectAndWaitUp(world)) << world.daemonLog();
  // The route serves as the sign of the capture. It is checked as present first, so that its
  // absence after unplugging means something.
  EXPECT_NE(world.routes().find("0.0.0.0/1"), std::string::npos);
  const auto unplugged = Clock::now();
  world.usbmuxd->detach(world.device.id);
  ASSERT_TRUE(world.journal.waitFor("state file removed", unplugged));
  EXPECT_TRUE(world.journal.waitFor("system SOCKS proxy off", unplugged));
  EXPECT_TRUE(world.journal.waitFor("capture off", unplugged));
  world.onMain([](AppModel& m) {
    EXPECT_FALSE(m.device().has_value());
    EXPECT_FALSE(m.isForwarding());
    EXPECT_FALSE(m.transportReady());
    EXPECT_EQ(m.muxForwarder(), nullptr);
  });
  EXPECT_TRUE(world.waitPhase("idle"));
  // Polled for up to 10 s, so the test does not depend on the routes being gone the moment the
  // phase reads "idle".
  EXPECT_TRUE(testing::waitUntil(
      [&] { return world.routes().find("0.0.0.0/1") == std::string::npos; }, 10s))
      << world.routes();
  EXPECT_FALSE(world.curlPage(2).succeeded());
}

TEST(ConnectionEndToEnd, ATakenProxyPortIsNamed) {
  ConnectionWorld world;
  VELMORA_WORLD_OR_SKIP(world);
  // The holder comes after the world because the world enters the network namespace. Created
  // earlier, it would occupy 1082 in the outer namespace and not stand in the model's way.
  testing::TcpServer holder([](UniqueFd) {}, 1082);
  world.onMain([](AppModel& m) { m.connect(); });
  ASSERT_TRUE(testing::waitUntil(
      [&] { return world.onMain([](AppModel& m) { return m.error().has_value(); }); }, 10s));
  world.onMain([](AppModel& m) {
    EXPECT_EQ(m.error(),
              "Another app is using port 1082 on this computer. If Skiffline is open on this "
              "computer, quit it (Skiffline runs on the iPhone), then click Connect again.");
    EXPECT_FALSE(m.isForwarding());
  });
  // Read once, without waiting. A daemon that gives no status yields an empty string, which fails
  // here as well.
  EXPECT_EQ(world.daemonPhase(), "idle");
}

}  // namespace
}  // namespace velmora::modeltest
