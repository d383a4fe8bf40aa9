#include "daemon/engine/EngineConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace velmora::engine {
namespace {

// The file the daemon writes, line for line.
const char* const kDaemonConfig =
    "tunnel:\n"
    "  name: utun7\n"
    "  mtu: 1500\n"
    "  ipv4: 10.255.0.1\n"
    "socks5:\n"
    "  port: 1082\n"
    "  address: 127.0.0.1\n"
    "  udp: 'udp'\n"
    "misc:\n"
    "  log-file: /tmp/velmora-daemon-hev.log\n"
    "  log-level: warn\n"
    "  tcp-buffer-size: 65536\n"
    "  max-session-count: 4096";

TEST(EngineConfigTest, ReadsTheDaemonsFile) {
  const auto c = parseEngineConfig(kDaemonConfig);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->tunnelName, "utun7");
  EXPECT_EQ(c->mtu, 1500);
  EXPECT_EQ(c->ipv4, 0x0aff0001u);
  EXPECT_EQ(c->socksPort, 1082);
  EXPECT_EQ(c->socksAddress, 0x7f000001u);
  EXPECT_EQ(c->udpMode, "udp");
  EXPECT_EQ(c->logFile, "/tmp/velmora-daemon-hev.log");
  EXPECT_EQ(c->logLevel, LogLevel::warn);
  EXPECT_EQ(c->tcpBufferBytes, 65536);
  EXPECT_EQ(c->maxSessionCount, 4096);
}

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
  const char* name;
  std::string text;
  const char* error;  // a part of the message
};

std::string daemonConfigWith(const std::string& from, const std::string& to) {
  std::string s = kDaemonConfig;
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

INSTANTIATE_TEST_SUITE_P(
    Cases, BadConfigTest,
    ::testing::Values(
        BadConfig{"empty", "", "not a mapping"},
        BadConfig{"not_yaml", "tunnel: [unclosed", "YAML error at line"},
        BadConfig{"top_level_list", "- a\n- b\n", "not a mapping"},
        BadConfig{"section_not_mapping", "tunnel: 5\n", "tunnel: is not a mapping"},
        BadConfig{"no_port", daemonConfigWith("  port: 1082\n", ""), "socks5.port: missing"},
        BadConfig{"no_address", daemonConfigWith("  address: 127.0.0.1\n", ""),
                  "socks5.address: missing"},
        BadConfig{"no_ipv4", daemonConfigWith("  ipv4: 10.255.0.1\n", ""), "tunnel.ipv4: missing"},
        BadConfig{"port_zero", daemonConfigWith("port: 1082", "port: 0"), "out of range"},
        BadConfig{"port_too_big", daemonConfigWith("port: 1082", "port: 65536"), "out of range"},
        BadConfig{"port_negative", daemonConfigWith("port: 1082", "port: -1"), "out of range"},
        BadConfig{"port_not_a_number", daemonConfigWith("port: 1082", "port: 10x"),
                  "not a decimal integer"},
        BadConfig{"port_hex", daemonConfigWith("port: 1082", "port: 0x43a"),
                  "not a decimal integer"},
        BadConfig{"port_huge", daemonConfigWith("port: 1082", "port: 99999999999999999999999"),
                  "not a decimal integer"},
        BadConfig{"address_name", daemonConfigWith("address: 127.0.0.1", "address: localhost"),
                  "not an IPv4 address"},
        BadConfig{"ipv4_v6", daemonConfigWith("ipv4: 10.255.0.1", "ipv4: fd00::1"),
                  "not an IPv4 address"},
        BadConfig{"mtu_too_small", daemonConfigWith("mtu: 1500", "mtu: 67"), "out of range"},
        BadConfig{"udp_over_tcp", daemonConfigWith("udp: 'udp'", "udp: 'tcp'"), "not supported"},
        BadConfig{"credentials",
                  daemonConfigWith("  udp: 'udp'\n", "  udp: 'udp'\n  username: u\n"),
                  "credentials are not supported"},
        BadConfig{"log_level", daemonConfigWith("log-level: warn", "log-level: loud"),
                  "misc.log-level"},
        BadConfig{"buffer_too_small",
                  daemonConfigWith("tcp-buffer-size: 65536", "tcp-buffer-size: 10"),
                  "out of range"},
        BadConfig{"sessions_negative",
                  daemonConfigWith("max-session-count: 4096", "max-session-count: -5"),
                  "out of range"},
        BadConfig{"interface_name_too_long",
                  daemonConfigWith("name: utun7", "name: abcdefghijklmnopq"),
                  "not an interface name"},
        BadConfig{"oversized", std::string(70000, '#'), "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineConfigTest, FileErrorsNameThePath) {
  char dir[] = "/tmp/engine-config-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string good = std::string(dir) + "/good.yml";
  std::ofstream(good) << kDaemonConfig;
  EXPECT_TRUE(loadEngineConfig(good.c_str()).ok());

  const std::string missing = std::string(dir) + "/missing.yml";
  const auto m = loadEngineConfig(missing.c_str());
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().find(missing), std::string::npos);

  const auto d = loadEngineConfig(dir);
  ASSERT_FALSE(d.ok());
  EXPECT_FALSE(loadEngineConfig(nullptr).ok());
  EXPECT_FALSE(loadEngineConfig("").ok());
  std::remove(good.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace velmora::engine
