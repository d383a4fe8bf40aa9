// The one snapshot the menu and the diagnostics read the model through: each published
// property from its own getter, none left at its default.
#include "app/connection/AppModelSnapshot.h"

#include <gtest/gtest.h>

#include "tests/connection/ModelHarness.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::modeltest {
namespace {

using namespace std::chrono_literals;

// Both monitors take this shape. On the Wi-Fi monitor a satisfied path marked expensive reads as a
// hotspot link. On the general monitor an unsatisfied one clears hasActiveNetwork.
MonitoredPath path(bool satisfied, bool expensive) {
  MonitoredPath p;
  p.status = satisfied ? MonitoredPath::Status::satisfied : MonitoredPath::Status::unsatisfied;
  p.unsatisfiedReason = satisfied ? MonitoredPath::UnsatisfiedReason::none
                                  : MonitoredPath::UnsatisfiedReason::noDefaultRoute;
  p.isExpensive = expensive;
  return p;
}

TEST(Snapshot, WaitingForTheHotspotPhone) {
  HarnessOptions options;
  // The hotspot code is built from the machine's own address, so the case supplies one it can
  // search the code for below.
  options.interfaceAddresses = [] {
    return std::vector<std::pair<std::string, std::string>>{{"wlan0", "172.20.10.2"}};
  };
  ModelHarness h(options);
  // The helper state starts as checking and turns ready in work posted to the main queue, so the
  // snapshot must wait for it.
  ASSERT_TRUE(
      h.waitUntil([](AppModel& m) { return m.helperState() == HelperInstallStatus::ready(); }));
  h.wifiMonitor->push(path(true, true));
  h.pathMonitor->push(path(false, false));
  h.run([](AppModel& m) {
    m.setTransportMode(TransportMode::hotspot);
    m.connect();
  });
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.hotspotCode().has_value(); }));
  // The hotspot countdown starts at 180, so three ticks leave the 177 expected below.
  h.advance(3s);
  // Nothing else in this case sets an error, so one is reported by hand to move that property off
  // its default.
  h.run(
      [](AppModel& m) { AppModelSteps::usbMuxErrorReported(m, "usbmuxd Listen command failed"); });

  h.run([](AppModel& m) {
    const AppModelSnapshot s = snapshotOf(m);
    ASSERT_TRUE(s.device.has_value());
    EXPECT_EQ(s.device->id, ModelHarness::deviceID);
    EXPECT_TRUE(s.isForwarding);
    // Forwarding without readiness is the waiting state: the hotspot transport has started, but no
    // phone has joined it.
    EXPECT_FALSE(s.transportReady);
    EXPECT_EQ(s.portText, "1082");
    EXPECT_EQ(s.error, "usbmuxd Listen command failed");
    EXPECT_EQ(s.transportMode, TransportMode::hotspot);
    EXPECT_FALSE(s.awdlPeerFound);
    EXPECT_EQ(s.connectCountdown, 177);
    EXPECT_FALSE(s.hasActiveNetwork);
    EXPECT_EQ(s.helperState, HelperInstallStatus::ready());
    EXPECT_EQ(s.hotspotCode, m.hotspotCode());
    ASSERT_TRUE(s.hotspotCode.has_value());
    EXPECT_NE(s.hotspotCode->find("172.20.10.2"), std::string::npos) << *s.hotspotCode;
    EXPECT_EQ(s.wifiLink, WiFiLinkKind::hotspot);
  });
}

TEST(Snapshot, ConnectedWithTraffic) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  const auto forwarder = h.read([](AppModel& m) { return m.muxForwarder(); });
  // The port belongs to the forwarder's queue, so it is read there rather than from the test
  // thread.
  const auto proxyPort = forwarder->queue()->sync([&] { return forwarder->boundPort(); });
  ASSERT_TRUE(proxyPort);
  testing::TcpServer echo(testing::TcpServer::echoer());

  // Three connections, one of them gone, five bytes each way on another.
  UniqueFd first = socksConnect(*proxyPort, echo.port());
  UniqueFd second = socksConnect(*proxyPort, echo.port());
  UniqueFd third = socksConnect(*proxyPort, echo.port());
  ASSERT_TRUE(first && second && third);
  ASSERT_TRUE(testing::sendAll(second.get(), "hello", 5));
  char back[5];
  ASSERT_EQ(::recv(second.get(), back, 5, MSG_WAITALL), 5);
  first.reset();
  // The counters move outside the main queue. They must settle at 3 - 1 = 2 live connections and 5
  // + 5 = 10 bytes before the tick copies them into the model.
  ASSERT_TRUE(testing::waitUntil(
      [&] { return forwarder->activeConnections() == 2 && forwarder->totalBytes() == 10; }));
  h.advance(1s);

  h.run([](AppModel& m) {
    const AppModelSnapshot s = snapshotOf(m);
    EXPECT_EQ(s.device, m.device());
    EXPECT_TRUE(s.isForwarding);
    EXPECT_TRUE(s.transportReady);
    EXPECT_EQ(s.activeConnections, 2);
    EXPECT_EQ(s.totalConnections, 3);
    EXPECT_EQ(s.totalBytes, 10);
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.transportMode, TransportMode::usbMux);
    // Compared with the getter because the same tick also decides whether the countdown ends.
    EXPECT_EQ(s.connectCountdown, m.connectCountdown());
    EXPECT_TRUE(s.hasActiveNetwork);
    EXPECT_EQ(s.hotspotCode, std::nullopt);
    EXPECT_EQ(s.wifiLink, WiFiLinkKind::regular);
  });
}

}  // namespace
}  // namespace velmora::modeltest
