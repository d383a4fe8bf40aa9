/*
 * Checks how the engine's YAML configuration is read: what may be left out, what is refused and
 * with which message, and how file errors are reported. Most refusals start from one valid text in
 * which configWith swaps a single piece, so the swapped piece alone explains the error. Those
 * cases go through parseEngineConfig in memory, while the last test gives loadEngineConfig real
 * paths in a temporary folder.
 */
#include "daemon/engine/EngineConfig.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velmora::engine {
namespace {

// A complete configuration in flow style; the daemon's own block-style file is
// read back in the daemon's tests, against its writer.
const char* const config =
    "tunnel: {name: utun7, mtu: 1500, ipv4: 10.255.0.1}\n"
    "socks5: {port: 1082, address: 127.0.0.1, udp: 'udp'}\n"
    "misc: {log-file: /tmp/engine.log, log-level: warn, tcp-buffer-size: 65536,\n"
    "       max-session-count: 4096}\n";

// Gives just the three settings whose absence is an error in the cases below. Defaults are
// compared with defaultEngineConfig rather than literals, so changing one needs no edit here. The
// unknown section "extra" must be ignored even though it is a list.
TEST(EngineConfigTest, OptionalSettingsKeepTheirDefaults) {
  const auto c = parseEngineConfig(
      "tunnel: {ipv4: 10.255.0.1}\nsocks5: {port: 1080, address: 127.0.0.1}\n"
      "extra: [ignored]\n");
  ASSERT_TRUE(c.ok()) << c.error();
  const EngineConfig d = defaultEngineConfig();
  EXPECT_EQ(c->mtu, d.mtu);
  EXPECT_EQ(c->tcpBufferBytes, d.tcpBufferBytes);
  EXPECT_EQ(c->maxSessionCount, d.maxSessionCount);
  EXPECT_EQ(c->logFile, "");
}

struct BadConfig {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  std::string text;
  const char* error;  // a part of the message
};

std::string configWith(const std::string& from, const std::string& to) {
  std::string s = config;
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

class BadConfigTest : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigTest, IsRefusedWithItsReason) {
  const auto c = parseEngineConfig(GetParam().text);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().find(GetParam().error), std::string::npos) << c.error();
}

// Several values sit just past a limit: 65536 is one above the largest 16-bit port, 67 is one
// below IPv4's minimum MTU of 68, and the 17-letter name exceeds the 15 characters Linux allows.
// The 23-digit port counts as not an integer rather than out of range. The oversized text is one
// long YAML comment, so its length is what gets it refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigTest,
    ::testing::Values(
        BadConfig{"empty", "", "not a mapping"},
        BadConfig{"not_yaml", "tunnel: [unclosed", "YAML error at line"},
        BadConfig{"top_level_list", "- a\n- b\n", "not a mapping"},
        BadConfig{"section_not_mapping", "tunnel: 5\n", "tunnel: is not a mapping"},
        BadConfig{"no_port", configWith("port: 1082, ", ""), "socks5.port: missing"},
        BadConfig{"no_address", configWith("address: 127.0.0.1, ", ""), "socks5.address: missing"},
        BadConfig{"no_ipv4", configWith(", ipv4: 10.255.0.1", ""), "tunnel.ipv4: missing"},
        BadConfig{"port_zero", configWith("port: 1082", "port: 0"), "out of range"},
        BadConfig{"port_too_big", configWith("port: 1082", "port: 65536"), "out of range"},
        BadConfig{"port_negative", configWith("port: 1082", "port: -1"), "out of range"},
        BadConfig{"port_not_a_number", configWith("port: 1082", "port: 10x"),
                  "not a decimal integer"},
        BadConfig{"port_hex", configWith("port: 1082", "port: 0x43a"), "not a decimal integer"},
        BadConfig{"port_huge", configWith("port: 1082", "port: 99999999999999999999999"),
                  "not a decimal integer"},
        BadConfig{"address_name", configWith("address: 127.0.0.1", "address: localhost"),
                  "not an IPv4 address"},
        BadConfig{"ipv4_v6", configWith("ipv4: 10.255.0.1", "ipv4: fd00::1"),
                  "not an IPv4 address"},
        BadConfig{"mtu_too_small", configWith("mtu: 1500", "mtu: 67"), "out of range"},
        BadConfig{"udp_over_tcp", configWith("udp: 'udp'", "udp: 'tcp'"), "not supported"},
        BadConfig{"credentials", configWith("udp: 'udp'", "udp: 'udp', username: u"),
                  "credentials are not supported"},
        BadConfig{"log_level", configWith("log-level: warn", "log-level: loud"), "misc.log-level"},
        BadConfig{"buffer_too_small", configWith("tcp-buffer-size: 65536", "tcp-buffer-size: 10"),
                  "out of range"},
        BadConfig{"sessions_negative",
                  configWith("max-session-count: 4096", "max-session-count: -5"), "out of range"},
        BadConfig{"interface_name_too_long", configWith("name: utun7", "name: abcdefghijklmnopq"),
                  "not an interface name"},
        BadConfig{"oversized", std::string(70000, '#'), "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineConfigTest, FileErrorsNameThePath) {
  const velmora::testsupport::TempDir folder;
  const std::string& dir = folder.path();
  ASSERT_FALSE(dir.empty());
  const std::string good = std::string(dir) + "/good.yml";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // loaded.
  std::ofstream(good) << config;
  EXPECT_TRUE(loadEngineConfig(good.c_str()).ok());

  const std::string missing = std::string(dir) + "/missing.yml";
  const auto m = loadEngineConfig(missing.c_str());
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().find(missing), std::string::npos);

  // A directory can be opened for reading but not read as a file, so this covers a failure later
  // than the missing path's.
  const auto d = loadEngineConfig(dir.c_str());
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(loadEngineConfig(nullptr).ok());
  EXPECT_FALSE(loadEngineConfig("").ok());
}

}  // namespace
}  // namespace velmora::engine
