// The snapshot's default path as the kernel's routes give it, in a private network
// namespace (root).
#include <gtest/gtest.h>

#include <fstream>

#include "app/health/Diagnostics.h"
#include "app/health/NetSnapshot.h"
#include "platform/PathEvaluation.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

namespace velmora {
namespace {

// The link's operational state as the kernel reports it ("UP", or "LOWERLAYERDOWN" for
// a veth whose peer is down): it follows the peer's change a moment later.
bool waitForOperState(const std::string& ip, const std::string& name, const std::string& state) {
  return testsupport::waitUntil(
      [&] {
        std::string out;
        return testsupport::run({ip, "-o", "link", "show", "dev", name}, &out) &&
               out.find(" state " + state + " ") != std::string::npos;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
}

TEST(NetSnapshotPath, FollowsTheDefaultRoutesTheCaptureRoutesIncluded) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  const std::string ip = testsupport::ipTool();
  std::ofstream("/etc/resolv.conf") << "nameserver 192.0.2.53\n";  // the private copy
  auto path = NetSnapshot::systemSources().path(std::chrono::milliseconds(0));
  ASSERT_TRUE(path);
  EXPECT_EQ(NetSnapshot::describePath(*path),
            "unsatisfied reason=noInterface expensive=false constrained=false dns=false "
            "v4=false v6=false interfaces=[]");

  for (const auto& [name, peer] : {std::pair{"wan0", "wan1"}, std::pair{"utun0", "utun1"}}) {
    ASSERT_TRUE(testsupport::run({ip, "link", "add", name, "type", "veth", "peer", "name", peer}));
    ASSERT_TRUE(testsupport::run({ip, "link", "set", name, "up"}));
    ASSERT_TRUE(testsupport::run({ip, "link", "set", peer, "up"}));
    ASSERT_TRUE(waitForOperState(ip, name, "UP"));
  }
  ASSERT_TRUE(testsupport::run({ip, "addr", "add", "172.20.10.2/28", "dev", "wan0"}));
  ASSERT_TRUE(testsupport::run({ip, "route", "add", "default", "via", "172.20.10.1"}));
  ASSERT_TRUE(testsupport::run({ip, "route", "add", "0.0.0.0/1", "dev", "utun0"}));
  ASSERT_TRUE(testsupport::run({ip, "route", "add", "128.0.0.0/1", "dev", "utun0"}));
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
TEST(NetSnapshotPath, ADefaultRouteOverALinkWithoutCarrierIsNoWayOut) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  const std::string ip = testsupport::ipTool();
  std::ofstream("/etc/resolv.conf") << "nameserver 192.0.2.53\n";  // the private copy
  ASSERT_TRUE(
      testsupport::run({ip, "link", "add", "eth0", "type", "veth", "peer", "name", "eth0p"}));
  ASSERT_TRUE(testsupport::run({ip, "addr", "add", "192.0.2.10/24", "dev", "eth0"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "eth0p", "up"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "eth0", "up"}));
  ASSERT_TRUE(testsupport::run({ip, "route", "add", "default", "via", "192.0.2.1"}));
  ASSERT_TRUE(waitForOperState(ip, "eth0", "UP"));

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

  ASSERT_TRUE(testsupport::run({ip, "link", "set", "eth0p", "down"}));
  ASSERT_TRUE(waitForOperState(ip, "eth0", "LOWERLAYERDOWN"));
  std::string routes;
  ASSERT_TRUE(testsupport::run({ip, "-4", "route", "show", "default"}, &routes));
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
  ASSERT_TRUE(
      testsupport::run({ip, "link", "add", "eth1", "type", "veth", "peer", "name", "eth1p"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "eth1p", "up"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "eth1", "up"}));
  ASSERT_TRUE(waitForOperState(ip, "eth1", "UP"));
  {
    const auto [snapshot, diagnostics, monitor] = views();
    EXPECT_EQ(snapshot.reason, "noDefaultRoute");
    EXPECT_EQ(diagnostics.reason, "noDefaultRoute");
    EXPECT_EQ(monitor.unsatisfiedReason, MonitoredPath::UnsatisfiedReason::noDefaultRoute);
  }
}

}  // namespace
}  // namespace velmora
