// The snapshot's default path as the kernel's routes give it, in a private network
// namespace (root).
#include <gtest/gtest.h>

#include <fstream>

#include "app/health/NetSnapshot.h"
#include "tests/support/TestNamespaces.h"

namespace velmora {
namespace {

TEST(NetSnapshotPath, FollowsTheDefaultRoutesTheCaptureRoutesIncluded) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  const std::string ip = testsupport::ipTool();
  std::ofstream("/etc/resolv.conf") << "nameserver 192.0.2.53\n";  // the private copy
  auto path = NetSnapshot::systemSources().path(std::chrono::milliseconds(0));
  ASSERT_TRUE(path);
  EXPECT_EQ(NetSnapshot::describePath(*path),
            "unsatisfied reason=noDefaultRoute expensive=false constrained=false dns=false "
            "v4=false v6=false interfaces=[]");

  for (const auto& [name, peer] : {std::pair{"wan0", "wan1"}, std::pair{"utun0", "utun1"}}) {
    ASSERT_TRUE(testsupport::run({ip, "link", "add", name, "type", "veth", "peer", "name", peer}));
    ASSERT_TRUE(testsupport::run({ip, "link", "set", name, "up"}));
    ASSERT_TRUE(testsupport::run({ip, "link", "set", peer, "up"}));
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

}  // namespace
}  // namespace velmora
