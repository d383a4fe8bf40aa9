// The peer-to-peer transports in the model, against real channel clients and a
// loopback test peer; the loopback interface plays the peer-to-peer link (the
// interface prefix is set to "lo").
#include "app/connection/AwdlMuxSession.h"
#include "app/connection/AwdlSession.h"
#include "tests/peer/TestPeer.h"
#include "tests/wireless/WirelessModelFixture.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

// Drives the model through both directions of the peer-to-peer link and checks readiness, capture
// requests and countdown. In awdl mode the tests feed browse results to the fixture's discovery,
// which resolves them to the ports of a listening test peer, and the model dials. In awdlMux mode
// the model listens and advertises, and the peer dials the advertised ports. Model state is read
// through onMain or waitOnMain; the interface prefix is set before connect.
constexpr const char* tcpType = "_velmoramux._tcp";
constexpr const char* udpType = "_velmoramux._udp";

// Both TCP channels of the running awdl transport are ready.
bool bothChannelsReady(AppModel& m) {
  const auto awdl = m.session<AwdlSession>();
  return awdl && awdl->fwdMuxReadyT().size() == 2;
}

bool dialled(AppModel& m) {
  const auto awdl = m.session<AwdlSession>();
  return awdl && awdl->fwdMuxDialed();
}

// Builds a complete browse report holding one instance on one interface. Passing it to setResults
// replaces what that service type showed before; an empty list there means the service is gone.
std::vector<BrowseResult> phoneOn(const std::string& type, const std::string& interface,
                                  const std::string& name = "Velmora") {
  return {BrowseResult{ServiceName{name, type, "local"},
                       {DiscoveredInterface{interface, interfaceTypeOf(interface)}}}};
}

class AwdlModelTest : public WirelessModelFixture {
 protected:
  void SetUp() override {
    WirelessModelFixture::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked here
    // before the peer is built.
    if (IsSkipped()) return;
    peer_ = std::make_unique<testpeer::TestPeer>();
    // Port 0 lets the system pick a free port; the number that comes back is what discovery hands
    // out when the model resolves the service.
    auto tcp = peer_->listen("127.0.0.1", 0, MuxChannelType::tcp);
    auto udp = peer_->listenDatagrams("127.0.0.1", 0, MuxChannelType::udp);
    ASSERT_TRUE(tcp && udp);
    discovery_->setAddress(tcpType, NetworkEndpoint{"127.0.0.1", *tcp});
    discovery_->setAddress(udpType, NetworkEndpoint{"127.0.0.1", *udp});
    setPrefix("lo");
  }

  bool bothReady() { return waitOnMain(bothChannelsReady); }
  // Brings awdl up with both services seen on lo.
  void bringUp() {
    connect(TransportMode::awdl);
    discovery_->setResults(tcpType, phoneOn(tcpType, "lo"));
    discovery_->setResults(udpType, phoneOn(udpType, "lo"));
    ASSERT_TRUE(bothReady());
    ASSERT_TRUE(waitUntil([&] { return daemon_->captureWanted() == true; }));
  }
  // The running awdl transport (read its state on the main queue).
  std::shared_ptr<AwdlSession> awdl() {
    return onMain([&] { return model_->session<AwdlSession>(); });
  }
  // Ends one channel's connection from this side, as a lost link would.
  void dropChannel(size_t index) {
    const auto session = awdl();
    auto client = onMain([&] { return session->fwdMuxClientsT().at(index); });
    client->queue()->sync([&] {
      if (client->connection()) client->connection()->cancel();
    });
  }

  std::unique_ptr<testpeer::TestPeer> peer_;
};

TEST_F(AwdlModelTest, DialsOnlyWhenBothServicesAreOnAPeerToPeerInterface) {
  connect(TransportMode::awdl);
  const auto session = awdl();
  ASSERT_TRUE(session);
  struct Step {
    const char* what;
    const char* type;
    std::vector<BrowseResult> results;
    bool dialled;
    const char* description;  // how it begins: the channels may be coming up already
  };
  const char* const browsing = "awdl: browsing, TCP service seen, UDP service not seen";
  const Step steps[] = {
      {"only the TCP service", tcpType, phoneOn(tcpType, "lo"), false, browsing},
      {"the UDP service on another link", udpType, phoneOn(udpType, "eth7"), false, browsing},
      {"another instance name", udpType, phoneOn(udpType, "lo", "Velmora 2"), false, browsing},
      {"the UDP service on the link", udpType, phoneOn(udpType, "lo"), true,
       "awdl: dialled over lo, "},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    discovery_->setResults(s.type, s.results);
    drainMain();
    drainMain();
    EXPECT_EQ(onMain([&] { return session->fwdMuxDialed(); }), s.dialled);
    EXPECT_TRUE(onMain([&] { return session->fwdMuxTcpEndpoint().has_value(); }));
    EXPECT_EQ(onMain([&] { return session->fwdMuxUdpEndpoint().has_value(); }), s.dialled);
    const std::string description = onMain([&] { return model_->transportDescription(); });
    EXPECT_TRUE(description.starts_with(s.description)) << description;
  }
  ASSERT_TRUE(bothReady());
  EXPECT_EQ(onMain([&] { return model_->transportDescription(); }),
            "awdl: dialled over lo, 2/2 TCP channels ready");
  EXPECT_TRUE(log_.contains("[FwdMux] dialing 2 physical AWDL T-channel(s)"));
  EXPECT_TRUE(
      log_.contains("[FwdMux-Browser-U] results=1 [Velmora._velmoramux._udp.local.{eth7:other}]"));
  ASSERT_TRUE(waitUntil([&] { return daemon_->captureWanted() == true; }));
  EXPECT_TRUE(onMain([&] { return model_->awdlPeerFound() && model_->transportReady(); }));
  // Every dial looked its service up first.
  EXPECT_EQ(discovery_->resolveCount(tcpType), 2u);
  // The UDP channel is not waited for above: its dial may still be on its way.
  EXPECT_TRUE(waitUntil([&] { return discovery_->resolveCount(udpType) == 1u; }));
}

TEST_F(AwdlModelTest, OneChannelDownKeepsCaptureBothDownTurnItOffAndRedial) {
  bringUp();
  // Marks where the requests of the bring-up end, so that the loop below judges just those made
  // after the drop.
  const size_t requestsBefore = daemon_->requests().size();
  // Index 0 appears as T1 in the log, and index 1 as T2.
  dropChannel(0);
  ASSERT_TRUE(log_.waitFor("[FwdMux] T1 down (1/2 remain)"));
  EXPECT_TRUE(onMain([&] { return model_->transportReady(); }));
  // The redial comes one second later and looks the service up again.
  advance(1s);
  ASSERT_TRUE(bothReady());
  // Two lookups for the first dials and one for the redial make three.
  EXPECT_EQ(discovery_->resolveCount(tcpType), 3u);
  const auto requests = daemon_->requests();
  for (size_t i = requestsBefore; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].enabled) << "capture went off while a channel was up";
  }

  // Let the countdown of the connect end: the connection is up.
  endCountdown();
  daemon_->setUp(false);
  // Both links go. (From this side: the phone may not have taken the redialled
  // connection in yet, so it cannot be asked to drop it.)
  dropChannel(0);
  dropChannel(1);
  // The two drops are handled on separate queues, so either channel may be the last; that one logs
  // 0/2.
  ASSERT_TRUE(waitUntil([&] {
    return log_.contains("[FwdMux] T1 down (0/2 remain)") ||
           log_.contains("[FwdMux] T2 down (0/2 remain)");
  }));
  EXPECT_FALSE(onMain([&] { return model_->transportReady(); }));
  EXPECT_EQ(daemon_->captureWanted(), false);
  // Losing the last channel starts the countdown again at its full 45, although the earlier one
  // had ended.
  EXPECT_EQ(onMain([&] { return model_->connectCountdown(); }), 45);
  advance(1s);
  ASSERT_TRUE(bothReady());
  EXPECT_TRUE(onMain([&] { return model_->transportReady(); }));
}

TEST_F(AwdlModelTest, ServiceGoneTearsDownAndReturningDialsAfresh) {
  struct Case {
    const char* what;
    std::vector<const char*> gone;
  } const cases[] = {
      {"both services", {tcpType, udpType}},
      {"only the TCP service", {tcpType}},
      {"only the UDP service", {udpType}},
  };
  bringUp();
  const auto session = awdl();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto oldClient = onMain([&] { return session->fwdMuxClientsT().at(0); });
    for (const char* type : c.gone) discovery_->setResults(type, {});
    ASSERT_TRUE(waitOnMain([](AppModel& m) { return !dialled(m); }));
    onMain([&] {
      EXPECT_EQ(model_->session<AwdlSession>(), session)
          << "browsing goes on in the same transport";
      EXPECT_TRUE(session->fwdMuxClientsT().empty());
      EXPECT_FALSE(session->fwdMuxClientU());
      EXPECT_FALSE(model_->transportReady());
      EXPECT_FALSE(model_->awdlPeerFound());
      EXPECT_TRUE(model_->connectCountdown().has_value());
      EXPECT_FALSE(model_->muxForwarder());
    });
    EXPECT_EQ(daemon_->captureWanted(), false);
    for (const char* type : c.gone) discovery_->setResults(type, phoneOn(type, "lo"));
    ASSERT_TRUE(bothReady());
    EXPECT_NE(onMain([&] { return session->fwdMuxClientsT().at(0); }), oldClient);
    ASSERT_TRUE(waitUntil([&] { return daemon_->captureWanted() == true; }));
  }
}

TEST_F(AwdlModelTest, ReportsOfATornDownChannelChangeNothing) {
  bringUp();
  const auto session = awdl();
  const auto old = onMain([&] { return session->fwdMuxClientsT().at(0); });
  discovery_->setResults(tcpType, {});
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return !dialled(m); }));
  discovery_->setResults(tcpType, phoneOn(tcpType, "lo"));
  ASSERT_TRUE(bothReady());
  onMain([&] {
    session->fwdMuxChannelStateChanged(MuxTransportState::cancelled(), old, 0, 1082);
    EXPECT_EQ(session->fwdMuxReadyT().size(), 2u);
    EXPECT_TRUE(model_->transportReady());
  });
}

class AwdlMuxModelTest : public WirelessModelFixture {
 protected:
  // Polls until an advertisement of this type that is not cancelled appears and returns its port,
  // or nothing when the wait runs out.
  std::optional<uint16_t> advertisedPort(const std::string& type) {
    std::optional<uint16_t> port;
    waitUntil([&] {
      for (const auto& a : discovery_->advertisements()) {
        if (a.service.type == type && !a.cancelled) port = a.port;
      }
      return port.has_value();
    });
    return port;
  }
};

TEST_F(AwdlMuxModelTest, ThePhoneDialsInAndItsLossTurnsCaptureOffWithoutCountdown) {
  setPrefix("lo");
  connect(TransportMode::awdlMux);
  const auto portT = advertisedPort("_qxrevt._tcp");
  const auto portU = advertisedPort("_qxrevu._tcp");
  ASSERT_TRUE(portT && portU);
  for (const auto& a : discovery_->advertisements()) {
    EXPECT_EQ(a.service.name, "VelmoraMac");
    EXPECT_EQ(a.interfaces, std::vector<std::string>{"lo"});
  }
  ASSERT_TRUE(log_.waitFor("[ReverseAWDL] advertising _qxrevt._tcp as VelmoraMac"));
  EXPECT_EQ(onMain([&] { return model_->transportDescription(); }),
            "awdlMux: listening on ports " + std::to_string(*portT) + "/" + std::to_string(*portU));
  testpeer::TestPeer phone;
  ASSERT_TRUE(phone.dial("127.0.0.1", *portT, MuxChannelType::tcp));
  ASSERT_TRUE(phone.dial("127.0.0.1", *portU, MuxChannelType::udp));
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return m.transportReady() && m.awdlPeerFound(); }));
  ASSERT_TRUE(waitUntil([&] { return daemon_->captureWanted() == true; }));
  endCountdown();

  phone.closeChannels();
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return !m.transportReady(); }));
  EXPECT_EQ(daemon_->captureWanted(), false);
  onMain([&] {
    EXPECT_FALSE(model_->awdlPeerFound());
    EXPECT_FALSE(model_->connectCountdown().has_value());
    const auto awdlMux = model_->session<AwdlMuxSession>();
    EXPECT_TRUE(awdlMux->reverseListenerT() && awdlMux->reverseListenerU());
  });
  // It dials in again.
  ASSERT_TRUE(phone.dial("127.0.0.1", *portT, MuxChannelType::tcp));
  ASSERT_TRUE(waitOnMain([](AppModel& m) { return m.transportReady(); }));
}

TEST_F(AwdlMuxModelTest, WithoutAPeerToPeerInterfaceNothingListens) {
  // A listener bound to no interface would be reached over every one of them.
  setPrefix("awdl-none");
  connect(TransportMode::awdlMux);
  for (const char* type : {"_qxrevt._tcp", "_qxrevu._tcp"}) {
    EXPECT_TRUE(log_.waitFor(std::string("[ReverseAWDL] listener failed ") + type +
                             ": no interface whose name begins with \"awdl-none\""));
  }
  onMain([&] {
    const auto awdlMux = model_->session<AwdlMuxSession>();
    ASSERT_TRUE(awdlMux);
    EXPECT_EQ(awdlMux->reverseListenerT(), nullptr);
    EXPECT_EQ(awdlMux->reverseListenerU(), nullptr);
    // The mode runs on without them, until its countdown gives up.
    EXPECT_TRUE(model_->isForwarding());
    EXPECT_TRUE(model_->connectCountdown().has_value());
  });
}

}  // namespace
}  // namespace velmora::testing
