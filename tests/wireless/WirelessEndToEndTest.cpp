// The peer-to-peer and hotspot transports end to end: the model against avahi-daemon
// and the test peer in a second namespace (see WirelessWorld).
#include <gtest/gtest.h>

#include "app/connection/AwdlSession.h"
#include "app/connection/HotspotSession.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/wireless/WirelessWorld.h"

namespace velmora::wirelesstest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The model is not told these ports; it learns them from the published services.
constexpr std::uint16_t phoneTCPPort = 7001;
constexpr std::uint16_t phoneUDPPort = 7002;
constexpr const char* tcpType = "_velmoramux._tcp";
constexpr const char* udpType = "_velmoramux._udp";

// awdl0 is the peer-to-peer link (IPv6 link-local only, as on the real thing); lan0
// carries the same services but is an ordinary link.
WirelessWorld::Options peerToPeerWorld() {
  WirelessWorld::Options o;
  // Empty addresses make addLink assign none, which leaves awdl0 with its link-local IPv6 address;
  // lan0 gets an IPv4 pair on top of that.
  o.links = {{"awdl0", "", ""}, {"lan0", "10.77.0.1/24", "10.77.0.2/24"}};
  o.discovery = true;
  return o;
}

// Returns once the peer has printed that its datagram listener is up. Starting a program removes
// its old log, so after a restart this waits for the new peer's line and not the previous one's.
bool startPhonePeer(WirelessWorld& world) {
  return world.startOnPhone("peer", {VELMORA_TEST_PEER_PATH, "--tcp-listen",
                                     "[::]:" + std::to_string(phoneTCPPort), "--udp-datagrams",
                                     "[::]:" + std::to_string(phoneUDPPort)}) &&
         world.waitPhoneOutput("peer", "listening udp-datagrams");
}

bool pageComesThrough(WirelessWorld& world) {
  // The body must equal the served page exactly, so an error page or a cut-off transfer counts as
  // failure.
  const auto r = world.curl("/page.txt", 10);
  return r.succeeded() && r.out == WirelessWorld::page;
}

// A datagram through the proxy's UDP relay (SOCKS5 UDP ASSOCIATE) to the phone's echo
// on the web server's address: it rides the UDP channel.
std::string udpThroughProxy() {
  // The script greets the proxy without authentication, then asks for a UDP association with a
  // zero address and port. Bytes 8 and 9 of the 10-byte reply are the relay's port, high byte
  // first. Each datagram carries a 10-byte header: two reserved bytes, a fragment byte, address
  // type 1 for IPv4, four address bytes and two port bytes. The same length is cut from the answer
  // before printing. The TCP connection stays open throughout, since the association ends with it.
  const auto r =
      runProcess({"python3", "-c",
                  "import socket,struct\n"
                  "t=socket.create_connection(('127.0.0.1',1082),5)\n"
                  "t.sendall(b'\\x05\\x01\\x00'); assert t.recv(2)==b'\\x05\\x00'\n"
                  "t.sendall(b'\\x05\\x03\\x00\\x01'+bytes(6))\n"
                  "r=t.recv(10); assert r[1]==0, r\n"
                  "u=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); u.settimeout(5)\n"
                  "h=b'\\x00\\x00\\x00\\x01'+socket.inet_aton('" +
                      std::string(WirelessWorld::webServer) +
                      "')+struct.pack('>H',7777)\n"
                      "u.sendto(h+b'ping',('127.0.0.1',struct.unpack('>H',r[8:10])[0]))\n"
                      "print(u.recvfrom(2048)[0][10:].decode())\n"},
                 [] {
                   ProcessOptions o;
                   o.deadline = 10s;
                   return o;
                 }());
  // Error output is appended, so a Python traceback both breaks the comparison with the expected
  // text and shows up in the failure message.
  return r.out + r.err;
}

bool startUdpEcho(WirelessWorld& world) {
  // Binds to the address setUpPhone puts on the phone's loopback. The flush matters because output
  // goes to a log file: unflushed, the line would sit in Python's buffer and the wait below would
  // time out.
  return world.startOnPhone("echo", {"python3", "-c",
                                     "import socket\n"
                                     "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                     "s.bind(('" +
                                         std::string(WirelessWorld::webServer) +
                                         "',7777))\n"
                                         "print('echoing',flush=True)\n"
                                         "while True:\n"
                                         "  d,a=s.recvfrom(2048); s.sendto(d,a)\n"}) &&
         world.waitPhoneOutput("echo", "echoing");
}

std::string journalText(WirelessWorld& world) {
  std::string text;
  for (const auto& e : world.journal.entries()) text += e + "\n";
  return text;
}

// Both TCP channels of the running awdl transport are ready.
bool bothChannelsReady(AppModel& m) {
  const auto awdl = m.session<AwdlSession>();
  return awdl && awdl->fwdMuxReadyT().size() == 2;
}

TEST(AwdlEndToEnd, DialsThePhoneOverThePeerToPeerLinkAndFollowsItsService) {
  WirelessWorld world(peerToPeerWorld());
  VELMORA_WORLD_OR_SKIP(world);
  ASSERT_TRUE(startPhonePeer(world)) << world.failure();
  ASSERT_TRUE(world.publish("pubT", tcpType, phoneTCPPort)) << world.failure();
  ASSERT_TRUE(world.publish("pubU", udpType, phoneUDPPort)) << world.failure();

  const auto start = Clock::now();
  world.onMain([](AppModel& m) {
    m.setTransportMode(TransportMode::awdl);
    m.connect();
  });
  ASSERT_TRUE(world.journal.waitFor("capture on 1082", start)) << journalText(world);
  ASSERT_TRUE(world.waitModel(bothChannelsReady));
  EXPECT_TRUE(pageComesThrough(world)) << journalText(world);
  ASSERT_TRUE(startUdpEcho(world)) << world.failure();
  EXPECT_EQ(udpThroughProxy(), "ping\n");
  // Every channel left over the peer-to-peer link, to the phone's link-local address.
  const std::string journal = journalText(world);
  EXPECT_NE(journal.find("[FwdMux-T1] channel transport path: satisfied, interface: awdl0"),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find("[FwdMux-U] channel transport path: satisfied, interface: awdl0"),
            std::string::npos);
  EXPECT_EQ(journal.find("interface: lan0"), std::string::npos);
  EXPECT_NE(journal.find("[FwdMux-Browser-T] results=1 [Velmora._velmoramux._tcp.local.{"
                         "awdl0:wiredEthernet,lan0:wiredEthernet}]"),
            std::string::npos)
      << journal;

  // The phone's channels go: both are redialled a second later.
  const auto killed = Clock::now();
  world.stopOnPhone("peer", SIGKILL);
  const auto down = world.journal.waitFor("capture off", killed);
  ASSERT_TRUE(down) << journalText(world);
  ASSERT_TRUE(startPhonePeer(world));
  const auto again = world.journal.waitFor("capture on 1082", *down);
  ASSERT_TRUE(again) << journalText(world);
  EXPECT_GE(*again - *down, 900ms);
  EXPECT_TRUE(world.waitModel(bothChannelsReady));
  EXPECT_TRUE(pageComesThrough(world));

  // The phone withdraws its TCP service: everything is torn down.
  const auto withdrawn = Clock::now();
  world.stopOnPhone("pubT");
  ASSERT_TRUE(world.journal.waitFor("capture off", withdrawn)) << journalText(world);
  ASSERT_TRUE(world.waitModel([](AppModel& m) {
    const auto awdl = m.session<AwdlSession>();
    return awdl && !awdl->fwdMuxDialed() && awdl->fwdMuxClientsT().empty() && !m.transportReady() &&
           m.connectCountdown().has_value();
  }));
  // It comes back: dialled afresh.
  const auto republished = Clock::now();
  ASSERT_TRUE(world.publish("pubT", tcpType, phoneTCPPort));
  ASSERT_TRUE(world.journal.waitFor("[FwdMux] dialing 2 physical AWDL T-channel(s)", republished))
      << journalText(world);
  ASSERT_TRUE(world.journal.waitFor("capture on 1082", republished));
  EXPECT_TRUE(pageComesThrough(world));

  // The peer-to-peer link goes; the services are still seen on lan0, which is never used.
  const auto linkDown = Clock::now();
  std::string out;
  ASSERT_TRUE(testsupport::run({testsupport::ipTool(), "link", "set", "awdl0", "down"}, &out))
      << out;
  ASSERT_TRUE(world.journal.waitFor("capture off", linkDown, 30s)) << journalText(world);
  ASSERT_TRUE(world.journal.waitFor(
      "[FwdMux-Browser-T] results=1 [Velmora._velmoramux._tcp.local.{lan0:wiredEthernet}]",
      linkDown, 30s))
      << journalText(world);
  world.onMain([](AppModel& m) {
    const auto awdl = m.session<AwdlSession>();
    ASSERT_TRUE(awdl);
    EXPECT_FALSE(awdl->fwdMuxDialed());
    EXPECT_FALSE(awdl->fwdMuxTcpEndpoint().has_value());
  });
  for (const auto& e : world.journal.entries()) {
    EXPECT_EQ(e.find("interface: lan0"), std::string::npos) << e;
  }
}

TEST(AwdlMuxEndToEnd, ThePhoneBrowsesAndDialsInOverThePeerToPeerLinkOnly) {
  WirelessWorld world(peerToPeerWorld());
  VELMORA_WORLD_OR_SKIP(world);
  const auto start = Clock::now();
  world.onMain([](AppModel& m) {
    m.setTransportMode(TransportMode::awdlMux);
    m.connect();
  });
  ASSERT_TRUE(world.journal.waitFor("[ReverseAWDL] advertising _qxrevt._tcp as VelmoraMac", start))
      << journalText(world);
  ASSERT_TRUE(world.journal.waitFor("[ReverseAWDL] advertising _qxrevu._tcp as VelmoraMac", start));

  // The phone finds the two services and dials each at the address it resolved.
  struct Found {
    std::string host;
    std::string interface;
    std::string port;
  };
  auto browse = [&](const std::string& type) -> std::vector<Found> {
    std::vector<Found> found;
    testing::waitUntil(
        [&] {
          found.clear();
          const auto r = world.onPhone({"avahi-browse", "-rpt", type}, 15s);
          std::size_t at = 0;
          while ((at = r.out.find("=;", at)) != std::string::npos) {
            const auto end = r.out.find('\n', at);
            std::vector<std::string> f;
            std::string line = r.out.substr(at, end - at);
            for (std::size_t p = 0, q; (q = line.find(';', p)) != std::string::npos; p = q + 1) {
              f.push_back(line.substr(p, q - p));
            }
            if (f.size() >= 9 && f[3] == "VelmoraMac") found.push_back({f[7], f[1], f[8]});
            at = end;
          }
          return found.size() >= 2;
        },
        20s);
    return found;
  };
  const auto tcp = browse("_qxrevt._tcp");
  const auto udp = browse("_qxrevu._tcp");
  ASSERT_FALSE(tcp.empty()) << journalText(world);
  ASSERT_FALSE(udp.empty());
  // Advertised on the peer-to-peer link only.
  for (const auto& f : tcp) EXPECT_EQ(f.interface, "awdl0") << f.host;
  const std::string tcpAt = "[" + tcp[0].host + "%awdl0]:" + tcp[0].port;
  const std::string udpAt = "[" + udp[0].host + "%awdl0]:" + udp[0].port;
  const auto dialled = Clock::now();
  ASSERT_TRUE(world.startOnPhone(
      "peer", {VELMORA_TEST_PEER_PATH, "--tcp-dial", tcpAt, "--udp-dial", udpAt}));
  ASSERT_TRUE(world.journal.waitFor("capture on 1082", dialled)) << world.phoneOutput("peer");
  EXPECT_TRUE(pageComesThrough(world));

  // The same port over lan0 is refused: the listener is bound to awdl0.
  const auto sideways = Clock::now();
  const auto intruder =
      world.onPhone({VELMORA_TEST_PEER_PATH, "--tcp-dial", "10.77.0.1:" + tcp[0].port});
  EXPECT_NE(intruder.err.find("cannot dial 10.77.0.1: Connection refused"), std::string::npos)
      << intruder.out << intruder.err;
  // The channels over awdl0 still carry a page after the refusal, and the model, run
  // until now, has not switched capture off.
  EXPECT_TRUE(pageComesThrough(world));
  world.onMain([](AppModel&) {});
  EXPECT_FALSE(world.journal.waitFor("capture off", sideways, 0ms)) << journalText(world);
}

WirelessWorld::Options hotspotWorld() {
  WirelessWorld::Options o;
  // The phone is the gateway at .1 and the computer sits at .2. Discovery stays off, because this
  // transport passes ports and addresses in the pairing code.
  o.links = {{"eth0", "172.20.10.2/28", "172.20.10.1/28"}};
  return o;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    // High half first: 0xa7 gives 10, then 7, so "a7".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(HotspotEndToEnd, ThePhoneDialsInWithThePairingCode) {
  WirelessWorld world(hotspotWorld());
  VELMORA_WORLD_OR_SKIP(world);
  const auto start = Clock::now();
  world.onMain([](AppModel& m) {
    m.setTransportMode(TransportMode::hotspot);
    m.connect();
  });
  ASSERT_TRUE(world.waitModel([](AppModel& m) { return m.hotspotCode().has_value(); }));
  const std::string code = *world.onMain([](AppModel& m) { return m.hotspotCode(); });
  const auto token =
      *world.onMain([](AppModel& m) { return m.session<HotspotSession>()->hotspotToken(); });
  const auto portT =
      *world.onMain([](AppModel& m) { return m.session<HotspotSession>()->hotspotPortT(); });
  EXPECT_NE(code.find(";a=172.20.10.2,fe80::"), std::string::npos) << code;

  // A dial-in with the wrong token is dropped before any frame.
  auto wrong = token;
  wrong[0] ^= 1;
  const auto dropped = world.onPhone({"python3", "-c",
                                      "import socket,sys\n"
                                      "s=socket.create_connection(('172.20.10.2'," +
                                          std::to_string(portT) +
                                          "),5)\n"
                                          "s.sendall(bytes.fromhex('" +
                                          hex(wrong) +
                                          "'))\n"
                                          "s.settimeout(5)\n"
                                          "print('closed' if s.recv(1)==b'' else 'open')\n"});
  EXPECT_EQ(dropped.out, "closed\n") << dropped.err;
  EXPECT_FALSE(world.onMain([](AppModel& m) { return m.transportReady(); }));

  ASSERT_TRUE(world.startOnPhone("peer", {VELMORA_TEST_PEER_PATH, "--pairing-code", code}));
  ASSERT_TRUE(world.journal.waitFor("capture on 1082", start)) << journalText(world);
  EXPECT_TRUE(pageComesThrough(world));
  ASSERT_TRUE(world.waitModel([](AppModel& m) { return !m.connectCountdown().has_value(); }));

  // The phone goes: capture off, no countdown, the listeners stay; it dials again.
  const auto killed = Clock::now();
  world.stopOnPhone("peer", SIGKILL);
  ASSERT_TRUE(world.journal.waitFor("capture off", killed));
  world.onMain([](AppModel& m) {
    EXPECT_FALSE(m.transportReady());
    EXPECT_FALSE(m.connectCountdown().has_value());
    const auto hotspot = m.session<HotspotSession>();
    EXPECT_TRUE(hotspot->hotspotListenerT() && hotspot->hotspotListenerU());
    EXPECT_TRUE(m.hotspotCode().has_value());
  });
  const auto back = Clock::now();
  ASSERT_TRUE(world.startOnPhone("peer", {VELMORA_TEST_PEER_PATH, "--pairing-code", code}));
  ASSERT_TRUE(world.journal.waitFor("capture on 1082", back));
  EXPECT_TRUE(pageComesThrough(world));

  // A new code: a new token and new ports.
  const auto renewed = Clock::now();
  world.onMain([](AppModel& m) { m.requestNewPairingCode(); });
  ASSERT_TRUE(world.journal.waitFor("[Hotspot] new pairing code requested", renewed));
  ASSERT_TRUE(world.journal.waitFor("[UI] disconnect transport=hotspot", renewed));
  ASSERT_TRUE(world.waitModel(
      [&](AppModel& m) { return m.hotspotCode().has_value() && *m.hotspotCode() != code; }));
  world.onMain([&](AppModel& m) {
    const auto renewed = m.session<HotspotSession>();
    EXPECT_NE(*renewed->hotspotToken(), token);
    EXPECT_NE(*renewed->hotspotPortT(), portT);
  });
  const std::string newCode = *world.onMain([](AppModel& m) { return m.hotspotCode(); });
  // The pairing text and the token are secrets: in no log line.
  const std::string tokenText = code.substr(code.find(";k=") + 3, 22);
  for (const auto& e : world.journal.entries()) {
    EXPECT_EQ(e.find("velmora-hotspot:"), std::string::npos) << e;
    EXPECT_EQ(e.find(tokenText), std::string::npos) << e;
    EXPECT_EQ(e.find(newCode.substr(newCode.find(";k=") + 3, 22)), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace velmora::wirelesstest
