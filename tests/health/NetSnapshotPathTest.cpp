// The snapshot's default path as the kernel's routes give it, in a private network
// namespace (root).
#include <gtest/gtest.h>

#include <fstream>

#include "app/health/Diagnostics.h"
#include "app/health/NetSnapshot.h"
#include "platform/PathEvaluation.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/VethPair.h"

namespace velmora {
namespace {

using testsupport::VethPair;

// A private network namespace whose resolver names a server, so that only the routes
// decide the path.
class NetSnapshotPath : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    std::ofstream("/etc/resolv.conf") << "nameserver 192.0.2.53\n";  // the private copy
  }
};

TEST_F(NetSnapshotPath, FollowsTheDefaultRoutesTheCaptureRoutesIncluded) {
  auto path = NetSnapshot::systemSources().path(std::chrono::milliseconds(0));
  ASSERT_TRUE(path);
  EXPECT_EQ(NetSnapshot::describePath(*path),
            "unsatisfied reason=noInterface expensive=false constrained=false dns=false "
            "v4=false v6=false interfaces=[]");

  const VethPair wan("wan0", "wan1");
  const VethPair utun("utun0", "utun1");
  ASSERT_TRUE(wan.plugIn("172.20.10.2/28"));
  ASSERT_TRUE(utun.plugIn());
  ASSERT_TRUE(wan.end.addRoute("default", "172.20.10.1"));
  ASSERT_TRUE(utun.end.addRoute("0.0.0.0/1"));
  ASSERT_TRUE(utun.end.addRoute("128.0.0.0/1"));
  path = NetSnapshot::systemSources().path(std::chrono::milliseconds(0));
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->satisfied());
  EXPECT_TRUE(path->supportsIPv4);
  EXPECT_FALSE(path->supportsIPv6);
  // The hotspot's address plan makes wan0 a metered way out.
  EXPECT_TRUE(path->isExpensive);
  // In the kernel's route order: the capture's more specific routes come first.
  EXPECT_EQ(NetSnapshot::describePath(*path),
            "satisfied reason=none expensive=true constrained=false dns=true v4=true v6=false "
            "interfaces=[utun0(other) wan0(other)]");
}

// When the far end goes away (a cable pulled, a veth whose peer is down) the default
// route stays in the table, marked linkdown, but nothing leaves over it: the snapshot,
// the diagnostics' network step and the path monitor all say so.
TEST_F(NetSnapshotPath, ADefaultRouteOverALinkWithoutCarrierIsNoWayOut) {
  const VethPair eth0("eth0", "eth0p");
  ASSERT_TRUE(eth0.plugIn("192.0.2.10/24"));
  ASSERT_TRUE(eth0.end.addRoute("default", "192.0.2.1"));

  const auto views = [] {
    const auto snapshot = NetSnapshot::systemSources().path(std::chrono::milliseconds(0));
    const auto diagnostics = DiagnosticsEnvironment::standard().currentPath();
    const auto kernel = dumpRouteSnapshot();
    EXPECT_TRUE(snapshot && diagnostics && kernel);
    return std::tuple{snapshot.value_or(SnapshotPath{}), diagnostics.value_or(DiagnosticsPath{}),
                      kernel ? evaluateAllInterfacesPath(*kernel) : MonitoredPath{}};
  };
  {
    const auto [snapshot, diagnostics, monitor] = views();
    EXPECT_TRUE(snapshot.satisfied()) << NetSnapshot::describePath(snapshot);
    EXPECT_TRUE(diagnostics.satisfied);
    EXPECT_TRUE(monitor.satisfied());
  }

  ASSERT_TRUE(eth0.peer.down());
  ASSERT_TRUE(eth0.end.waitForOperState("LOWERLAYERDOWN"));
  std::string routes;
  ASSERT_TRUE(testsupport::run({testsupport::ipTool(), "-4", "route", "show", "default"}, &routes));
  ASSERT_NE(routes.find("linkdown"), std::string::npos) << routes;
  {
    const auto [snapshot, diagnostics, monitor] = views();
    EXPECT_EQ(NetSnapshot::describePath(snapshot),
              "unsatisfied reason=interfaceDown expensive=false constrained=false dns=false "
              "v4=false v6=false interfaces=[]");
    EXPECT_FALSE(diagnostics.satisfied);
    EXPECT_EQ(diagnostics.reason, "interfaceDown");
    EXPECT_EQ(monitor.unsatisfiedReason, MonitoredPath::UnsatisfiedReason::interfaceDown);
  }

  // A second interface that is up changes why: a way out exists, just not a route over it.
  ASSERT_TRUE(VethPair("eth1", "eth1p").plugIn());
  {
    const auto [snapshot, diagnostics, monitor] = views();
    EXPECT_EQ(snapshot.reason, "noDefaultRoute");
    EXPECT_EQ(diagnostics.reason, "noDefaultRoute");
    EXPECT_EQ(monitor.unsatisfiedReason, MonitoredPath::UnsatisfiedReason::noDefaultRoute);
  }
}

}  // namespace
}  // namespace velmora
