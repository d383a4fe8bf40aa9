// The UDP channel of every mux transport, against a phone that sends one bad frame on it
// (or, for awdl, whose UDP link goes): a channel over datagrams drops the bad one and goes
// on; a channel over a stream cannot find the next frame, ends, and is built again (by the
// transport after its own delay, or by the phone dialling in again) while the TCP channel
// and capture stay up. Five datagrams through the proxy's UDP relay arrive before and
// after, over one association. Root: the cases run in namespaces of their own.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/connection/AppModel.h"
#include "app/connection/AwdlMuxSession.h"
#include "app/connection/AwdlSession.h"
#include "app/connection/HotspotSession.h"
#include "platform/InterfacePrefixes.h"
#include "tests/connection/ModelHarness.h"
#include "tests/socks/TestSocket.h"
#include "tests/socks/UdpEchoServer.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/wireless/FakeServiceDiscovery.h"

namespace velmora::modeltest {
namespace {

using namespace std::chrono_literals;
using sockstest::TestSocket;

constexpr const char* tcpType = "_velmoramux._tcp";
constexpr const char* udpType = "_velmoramux._udp";

// One SOCKS5 UDP ASSOCIATE on the proxy, held for the whole case.
class Association {
 public:
  explicit Association(std::uint16_t proxyPort) : control_(TestSocket::connectTCP(proxyPort)) {}

  bool open() {
    if (!control_.sendAll(Bytes{5, 1, 0}) || control_.readUpTo(2) != Bytes{5, 0}) return false;
    if (!control_.sendAll(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0})) return false;
    const Bytes reply = control_.readUpTo(10);
    if (reply.size() != 10 || reply[1] != 0) return false;
    relay_ = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
    return true;
  }

  // Sends "<tag> 0" to "<tag> 4" to 127.0.0.1:port at once; the payloads that came back.
  std::vector<std::string> exchange(std::uint16_t port, const std::string& tag) {
    const Bytes header{0,
                       0,
                       0,
                       1,
                       127,
                       0,
                       0,
                       1,
                       static_cast<std::uint8_t>(port >> 8),
                       static_cast<std::uint8_t>(port & 0xFF)};
    for (int i = 0; i < 5; ++i) {
      Bytes datagram = header;
      const std::string payload = tag + " " + std::to_string(i);
      datagram.insert(datagram.end(), payload.begin(), payload.end());
      client_.sendTo(relay_, datagram);
    }
    std::vector<std::string> back;
    while (back.size() < 5) {
      const auto datagram = client_.receiveDatagram();
      if (!datagram || datagram->size() < header.size()) break;
      back.emplace_back(datagram->begin() + static_cast<std::ptrdiff_t>(header.size()),
                        datagram->end());
    }
    std::sort(back.begin(), back.end());
    return back;
  }

 private:
  TestSocket control_;
  TestSocket client_ = TestSocket::bindUDP();
  std::uint16_t relay_ = 0;
};

std::vector<std::string> sent(const std::string& tag) {
  std::vector<std::string> all;
  for (int i = 0; i < 5; ++i) all.push_back(tag + " " + std::to_string(i));
  return all;
}

template <class Client>
bool ready(const std::shared_ptr<Client>& client) {
  return client &&
         client->queue()->sync([&] { return client->state() == MuxTransportState::ready(); });
}

// Whichever UDP channel the mode runs.
bool udpChannelReady(AppModel& m) {
  if (const auto usbMux = m.session<UsbMuxSession>()) return ready(usbMux->muxFDClientU());
  if (const auto awdl = m.session<AwdlSession>()) return ready(awdl->fwdMuxClientU());
  if (const auto dialIn = m.session<DialInSession>()) return ready(dialIn->reverseClientU());
  return false;
}

enum class Fault { badFrame, lostLink };

struct Case {
  const char* name;
  TransportMode mode;
  Fault fault;
  // The line that tells the channel ended; none for a channel that goes on.
  const char* downLine;
  // How long the transport waits before it dials again; 0 when the phone dials in.
  std::chrono::seconds redial;
};

class UDPChannelTest : public ::testing::TestWithParam<Case> {
 protected:
  // The harness, once the namespaces are entered; the phone serves awdl's two services.
  void makeWorld() {
    HarnessOptions options;
    options.makeDiscovery = [this](std::shared_ptr<MainQueue> main) {
      discovery_ = std::make_shared<testing::FakeServiceDiscovery>(std::move(main));
      return discovery_;
    };
    h_ = std::make_unique<ModelHarness>(options);
    // The loopback link plays the peer-to-peer one.
    h_->defaults->setString(peerToPeerInterfacePrefixKey, "lo");
    const auto udp = h_->peer.listenDatagrams("127.0.0.1", 0, MuxChannelType::udp);
    ASSERT_TRUE(udp);
    discovery_->setAddress(
        tcpType, NetworkEndpoint{"127.0.0.1", h_->device.ports.at(UsbMuxSession::phoneTCPPort)});
    discovery_->setAddress(udpType, NetworkEndpoint{"127.0.0.1", *udp});
  }

  // Connects in the case's mode; the phone is found, or dials in.
  void bringUp(TransportMode mode) {
    h_->run([&](AppModel& m) {
      m.setTransportMode(mode);
      m.connect();
    });
    switch (mode) {
      case TransportMode::awdl:
        for (const char* type : {tcpType, udpType}) {
          discovery_->setResults(
              type, {BrowseResult{ServiceName{"Velmora", type, "local"},
                                  {DiscoveredInterface{"lo", interfaceTypeOf("lo")}}}});
        }
        break;
      case TransportMode::awdlMux:
      case TransportMode::hotspot: {
        ASSERT_TRUE(h_->waitUntil([&](AppModel& m) {
          if (const auto hotspot = m.session<HotspotSession>()) {
            portT_ = hotspot->hotspotPortT();
            portU_ = hotspot->hotspotPortU();
            if (hotspot->hotspotToken()) token_ = *hotspot->hotspotToken();
          } else if (const auto awdlMux = m.session<AwdlMuxSession>()) {
            const auto& t = awdlMux->reverseListenerT();
            const auto& u = awdlMux->reverseListenerU();
            portT_ = t ? t->port() : std::nullopt;
            portU_ = u ? u->port() : std::nullopt;
          }
          return portT_ && portU_;
        }));
        ASSERT_TRUE(h_->peer.dial("127.0.0.1", *portT_, MuxChannelType::tcp, token_));
        ASSERT_TRUE(dialUDP());
        break;
      }
      case TransportMode::usb:
      case TransportMode::usbMux:
        break;
    }
    ASSERT_TRUE(h_->journal.waitFor("capture on 1082"));
    ASSERT_TRUE(h_->waitUntil(udpChannelReady));
  }

  bool dialUDP() { return h_->peer.dial("127.0.0.1", *portU_, MuxChannelType::udp, token_).ok(); }

  std::uint16_t proxyPort() {
    const auto forwarder = h_->read([](AppModel& m) { return m.muxForwarder(); });
    const auto port = forwarder->queue()->sync([&] { return forwarder->boundPort(); });
    EXPECT_TRUE(port);
    return port.value_or(0);
  }

  std::shared_ptr<testing::FakeServiceDiscovery> discovery_;
  std::unique_ptr<ModelHarness> h_;
  std::optional<std::uint16_t> portT_, portU_;
  Bytes token_;
};

TEST_P(UDPChannelTest, DatagramsCrossTheRelayBeforeAndAfterTheFault) {
  const Case& c = GetParam();
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  sockstest::UdpEchoServer echo;
  makeWorld();
  ASSERT_FALSE(HasFatalFailure());
  bringUp(c.mode);
  ASSERT_FALSE(HasFatalFailure());
  Association association(proxyPort());
  ASSERT_TRUE(association.open());
  EXPECT_EQ(association.exchange(echo.port(), "before"), sent("before"));

  switch (c.fault) {
    case Fault::badFrame:
      h_->peer.sendBadFrame(MuxChannelType::udp);
      break;
    case Fault::lostLink: {
      const auto udp =
          h_->read([](AppModel& m) { return m.session<AwdlSession>()->fwdMuxClientU(); });
      udp->queue()->sync([&] {
        if (udp->connection()) udp->connection()->cancel();
      });
      break;
    }
  }
  if (c.downLine) {
    ASSERT_TRUE(h_->journal.waitFor(c.downLine));
    if (c.redial > 0s) {
      EXPECT_FALSE(h_->read(udpChannelReady));
      h_->advance(c.redial);
    } else {
      ASSERT_TRUE(dialUDP()) << "the phone dials its UDP channel again";
    }
    ASSERT_TRUE(h_->waitUntil(udpChannelReady));
  } else {
    ASSERT_TRUE(
        h_->journal.waitFor("[FwdMux-U] dropped 1 datagram that did not decode (last: 9 bytes, "
                            "unsupportedVersion(2))"));
    EXPECT_TRUE(h_->read(udpChannelReady));
  }

  EXPECT_EQ(association.exchange(echo.port(), "after"), sent("after"));
  EXPECT_FALSE(h_->journal.contains("capture off"));
  EXPECT_TRUE(h_->read([](AppModel& m) { return m.transportReady(); }));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, UDPChannelTest,
    ::testing::Values(Case{"usbMux", TransportMode::usbMux, Fault::badFrame,
                           "[Reconnect] UDP channel down — capture stays on, rebuilding it", 2s},
                      Case{"awdl", TransportMode::awdl, Fault::badFrame, nullptr, 0s},
                      Case{"awdlLinkLost", TransportMode::awdl, Fault::lostLink,
                           "[FwdMux] U down, redialling in 1s", 1s},
                      Case{"awdlMux", TransportMode::awdlMux, Fault::badFrame,
                           "[ReverseAWDL] UDP channel down, waiting for the phone to dial it again",
                           0s},
                      Case{"hotspot", TransportMode::hotspot, Fault::badFrame,
                           "[Hotspot] UDP channel down, waiting for the phone to dial it again",
                           0s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::modeltest
