/*
 * Enters private namespaces, then checks that loopback is the link on show, with no eth name, and
 * that resolv.conf reads back as written.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/TestNamespaces.h"

using namespace velmora;

TEST(TestNamespaces, IsolatesLinksAndResolvConf) {
  // Has to come first: the test overwrites /etc/resolv.conf below.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  std::string links;
  ASSERT_TRUE(testsupport::run({testsupport::ipTool(), "-o", "link", "show"}, &links));
  EXPECT_NE(links.find("lo:"), std::string::npos);
  EXPECT_EQ(links.find("eth"), std::string::npos) << links;
  std::ofstream("/etc/resolv.conf") << "nameserver 127.0.0.1\n";
  std::stringstream s;
  s << std::ifstream("/etc/resolv.conf").rdbuf();
  EXPECT_EQ(s.str(), "nameserver 127.0.0.1\n");
}
