// The awdlMux listeners as a LAN sees them: Linux takes a connection to any of its
// addresses over any interface, so the peer-to-peer link's own address is reachable
// from every host that routes its subnet through this computer. Here the link is a
// Wi-Fi Direct group interface ("p2p-" prefix) with IPv4 on it, the phone sits on it,
// and a host on an ordinary LAN link (a namespace of its own) routes the link's subnet
// through this computer.
#include <gtest/gtest.h>

#include "app/connection/AwdlMuxSession.h"
#include "platform/InterfacePrefixes.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/wireless/WirelessWorld.h"

namespace velmora::wirelesstest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* link = "p2p-wlan0-0";
constexpr const char* linkAddress = "10.88.0.1";
constexpr const char* lanAddress = "192.168.77.1";

std::string journalText(WirelessWorld& world) {
  std::string text;
  for (const auto& e : world.journal.entries()) text += e + "\n";
  return text;
}

// The LAN: lan0 here (192.168.77.1), its host in the namespace "lan" (.2) with a
// route to the link's subnet through this computer; and the phone's route back to
// the LAN through the link.
bool setUpLan(WirelessWorld& world) {
  const std::string ip = testsupport::ipTool();
  const auto inLan = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {ip, "netns", "exec", "lan"});
    return argv;
  };
  const std::vector<std::vector<std::string>> steps{
      {ip, "netns", "add", "lan"},
      {ip, "link", "add", "lan0", "type", "veth", "peer", "name", "lan0-host"},
      {ip, "link", "set", "lan0-host", "netns", "lan"},
      {ip, "addr", "add", std::string(lanAddress) + "/24", "dev", "lan0"},
      {ip, "link", "set", "lan0", "up"},
      inLan({ip, "link", "set", "lo", "up"}),
      inLan({ip, "addr", "add", "192.168.77.2/24", "dev", "lan0-host"}),
      inLan({ip, "link", "set", "lan0-host", "up"}),
      inLan({ip, "route", "add", "10.88.0.0/24", "via", lanAddress}),
  };
  for (const auto& step : steps) {
    if (!testsupport::run(step)) return false;
  }
  return world.onPhone({ip, "route", "add", "192.168.77.0/24", "via", linkAddress}).succeeded();
}

// The LAN host plays a phone that dials the channel's port at `host`.
ProcessResult dialFromLan(const std::string& host, std::uint16_t port) {
  ProcessOptions options;
  options.deadline = 10s;
  return runProcess({testsupport::ipTool(), "netns", "exec", "lan", VELMORA_TEST_PEER_PATH,
                     "--tcp-dial", host + ":" + std::to_string(port)},
                    options);
}

TEST(PeerToPeerListenerEndToEnd, OnlyThePeerToPeerLinkReachesTheDialInListeners) {
  WirelessWorld::Options options;
  options.links = {{link, std::string(linkAddress) + "/24", "10.88.0.2/24"}};
  WirelessWorld world(options);
  VELMORA_WORLD_OR_SKIP(world);
  ASSERT_TRUE(setUpLan(world));
  world.defaults->setString(peerToPeerInterfacePrefixKey, "p2p-");
  world.onMain([](AppModel& m) {
    m.setTransportMode(TransportMode::awdlMux);
    m.connect();
  });
  std::uint16_t portT = 0, portU = 0;
  ASSERT_TRUE(world.waitModel([&](AppModel& m) {
    const auto awdlMux = m.session<AwdlMuxSession>();
    if (!awdlMux || !awdlMux->reverseListenerT() || !awdlMux->reverseListenerU()) return false;
    portT = awdlMux->reverseListenerT()->port().value_or(0);
    portU = awdlMux->reverseListenerU()->port().value_or(0);
    return portT != 0 && portU != 0;
  })) << journalText(world);

  // The LAN host reaches neither listener, at the link's address or at its own side's.
  for (const auto& [host, port] : std::vector<std::pair<std::string, std::uint16_t>>{
           {linkAddress, portT}, {linkAddress, portU}, {lanAddress, portT}}) {
    SCOPED_TRACE(host + ":" + std::to_string(port));
    const auto r = dialFromLan(host, port);
    EXPECT_FALSE(r.timedOut) << "the LAN host took the channel";
    EXPECT_NE(r.err.find("cannot dial " + host + ": Connection refused"), std::string::npos)
        << r.out << r.err;
  }

  // The phone on the link gets in.
  const auto dialled = Clock::now();
  const std::string at = std::string(linkAddress) + ":";
  ASSERT_TRUE(
      world.startOnPhone("peer", {VELMORA_TEST_PEER_PATH, "--tcp-dial", at + std::to_string(portT),
                                  "--udp-dial", at + std::to_string(portU)}));
  ASSERT_TRUE(world.journal.waitFor("capture on 1082", dialled)) << world.phoneOutput("peer");
  EXPECT_TRUE(world.waitModel([](AppModel& m) { return m.transportReady() && m.awdlPeerFound(); }));
  const auto page = world.curl("/page.txt", 10);
  EXPECT_TRUE(page.succeeded()) << page.err;
  EXPECT_EQ(page.out, WirelessWorld::page);

  // Over the link to this computer's LAN address: the socket takes it, the drop line
  // does not.
  ASSERT_TRUE(
      world.startOnPhone("sideways", {VELMORA_TEST_PEER_PATH, "--tcp-dial",
                                      std::string(lanAddress) + ":" + std::to_string(portT)}));
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& e : world.journal.entries()) {
          if (e.starts_with("[ReverseAWDL] dropped a connection from 10.88.0.2:") &&
              e.ends_with(" on lan0: not a peer-to-peer interface")) {
            return true;
          }
        }
        return false;
      },
      10s))
      << journalText(world) << world.phoneOutput("sideways");
  const auto after = world.curl("/page.txt", 10);
  EXPECT_TRUE(after.succeeded()) << after.err;
}

}  // namespace
}  // namespace velmora::wirelesstest
