// The probes' texts and wire bytes: outcome summaries, SOCKS5 reply texts, the request
// bytes, DNS queries and reply codes, and which captive-portal hosts are accepted.
#include <gtest/gtest.h>

#include "app/health/CaptivePortalHost.h"
#include "app/health/DNSProxyProbe.h"
#include "app/health/HTTPProbe.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The detail is put in parentheses, which disappear when it is empty: failed("dns-or-connect", "",
// 7) reads "FAIL dns-or-connect 7ms".
TEST(ProbeOutcomeSummary, Table) {
  const struct {
    ProbeOutcome outcome;
    const char* text;
  } cases[] = {
      {ProbeOutcome::ok(0), "ok 0ms"},
      {ProbeOutcome::ok(1234), "ok 1234ms"},
      {ProbeOutcome::failed("dns-or-connect", "", 7), "FAIL dns-or-connect 7ms"},
      {ProbeOutcome::failed("socks-reply", "0x05 refused: phone could not dial", 40),
       "FAIL socks-reply (0x05 refused: phone could not dial) 40ms"},
      {ProbeOutcome::failed("connect-local", "bad port", 0), "FAIL connect-local (bad port) 0ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome.summary(), c.text);
  // Equality takes the detail into account, not just stage and time. The next check shows that a
  // failure whose stage is called "ok" still differs from a success with the same time.
  EXPECT_NE(ProbeOutcome::failed("a", "x", 1), ProbeOutcome::failed("a", "y", 1));
  EXPECT_NE(ProbeOutcome::ok(1), ProbeOutcome::failed("ok", "", 1));
}

// Three of the codes here have an explanation, and the others fall back to bare hex with two
// lower-case digits. A code without a text therefore still leaves its number in the log.
TEST(SOCKSReplyText, Table) {
  const struct {
    std::uint8_t code;
    const char* text;
  } cases[] = {
      {1, "0x01 general failure: no mux channel"},
      {2, "0x02"},
      {4, "0x04"},
      {5, "0x05 refused: phone could not dial"},
      {6, "0x06 ttl expired: no SYN_ACK from phone"},
      {0xff, "0xff"},
  };
  // The cast makes the failure message print a number, since a std::uint8_t would be streamed as a
  // character.
  for (const auto& c : cases) EXPECT_EQ(HTTPProbe::socksReplyText(c.code), c.text) << int(c.code);
}

// The port is left out of the Host header when it is 80 and written for 8080. The blank line at
// the end closes the header; without it a server would wait for more.
TEST(HTTPProbeBytes, RequestAndConnect) {
  const auto request = HTTPProbe::requestBytes({"example.net", 80}, "/hotspot-detect.html");
  EXPECT_EQ(std::string(request.begin(), request.end()),
            "HEAD /hotspot-detect.html HTTP/1.1\r\nHost: example.net\r\nUser-Agent: "
            "Velmora-probe\r\nConnection: close\r\n\r\n");
  const auto local = HTTPProbe::requestBytes({"127.0.0.1", 8080}, "/x");
  EXPECT_NE(std::string(local.begin(), local.end()).find("\r\nHost: 127.0.0.1:8080\r\n"),
            std::string::npos);

  // Version 5, command 1 (connect), a reserved zero, address type 3 (a name), then the length 4
  // and the name. The port follows with its high byte first, so 80 is 0x00 0x50.
  EXPECT_EQ(HTTPProbe::socksConnectRequest("ab.c", 80),
            (Bytes{5, 1, 0, 3, 4, 'a', 'b', '.', 'c', 0x00, 0x50}));
  const std::string longName(300, 'x');
  // The length is a single byte, so a name of 300 bytes is cut to 255 and the length byte says
  // 255. The port then sits at 5 + 255 = 260, and 443 is 0x01 0xBB.
  const auto cut = HTTPProbe::socksConnectRequest(longName, 443);
  ASSERT_EQ(cut.size(), 5u + 255u + 2u);
  EXPECT_EQ(cut[4], 255);
  EXPECT_EQ(cut[260], 0x01);
  EXPECT_EQ(cut[261], 0xBB);
}

// A label may have 63 bytes and the whole name 253. The two long names have dots at 60, 120, 180
// and 240, which keeps their labels at 60 bytes or less, so the total length alone decides between
// 253 and 254. Line breaks must be refused because the host is written into a request header.
TEST(CaptivePortalHostSetting, AcceptsOnlyNamesAndIPv4Literals) {
  const struct {
    std::string host;
    bool valid;
  } cases[] = {
      {"network-test.debian.org", true},
      {"127.0.0.1", true},
      {"localhost", true},
      {"_probe.example", true},
      {std::string(63, 'a') + ".example", true},
      {std::string(64, 'a') + ".example", false},
      {std::string(253, 'a')
           .replace(60, 1, ".")
           .replace(120, 1, ".")
           .replace(180, 1, ".")
           .replace(240, 1, "."),
       true},
      {std::string(254, 'a')
           .replace(60, 1, ".")
           .replace(120, 1, ".")
           .replace(180, 1, ".")
           .replace(240, 1, "."),
       false},
      {"", false},
      {"example.net\r\nX-Evil: 1", false},
      {"example..net", false},
      {".example.net", false},
      {"exa mple.net", false},
      {"example.net:80", false},
      {"[::1]", false},
      {"ex\xc3\xa4mple.net", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptivePortalHost::isValidHost(c.host), c.valid) << c.host;
  }
  // Both a bad name and port 0 must make set return false and leave the setting as it was. The
  // checks below also expect the built-in default, so no earlier test in this process may leave
  // another host behind.
  const auto before = CaptivePortalHost::current();
  EXPECT_FALSE(CaptivePortalHost::set({"bad host\r\n", 80}));
  EXPECT_FALSE(CaptivePortalHost::set({"example.net", 0}));
  EXPECT_EQ(CaptivePortalHost::current(), before);
  EXPECT_EQ(before.host, "network-test.debian.org");
  EXPECT_EQ(before.port, 80);
}

// After the id come the flags 0x0100 (recursion desired), one question and three zero counts. Then
// each label follows its length (10, 7, 3), a zero ends the name, and type 1 with class 1 asks for
// an IPv4 address.
TEST(DNSQuery, Bytes) {
  const auto query = makeDNSQuery(0xBEEF, "qxprobe-1a.example.org");
  ASSERT_TRUE(query);
  const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 10,   'q',  'x',  'p',  'r',  'o',  'b',  'e',
                          '-',  '1',  'a',  7,    'e',  'x',  'a',  'm',  'p',  'l',
                          'e',  3,    'o',  'r',  'g',  0,    0x00, 0x01, 0x00, 0x01};
  EXPECT_EQ(*query, expected);
  // Empty pieces are dropped.
  EXPECT_EQ(*makeDNSQuery(1, "a..b."), *makeDNSQuery(1, "a.b"));
}

// A label may have at most 63 bytes, because the two top bits of a length byte have another
// meaning in DNS. A longer one yields an empty optional, so callers must check before they use the
// query.
TEST(DNSQuery, RefusesNamesALengthByteCannotCarry) {
  EXPECT_TRUE(makeDNSQuery(1, std::string(63, 'a') + ".b"));
  EXPECT_FALSE(makeDNSQuery(1, std::string(64, 'a') + ".b"));
  EXPECT_FALSE(makeDNSQuery(1, std::string(300, 'a')));
  // 4 labels of 62 bytes + their length bytes + root = 253; one more label of 1 = 255.
  std::string name;
  for (int i = 0; i < 4; ++i) name += std::string(62, 'a') + ".";
  EXPECT_TRUE(makeDNSQuery(1, name + "b"));
  // The label "bc" takes 3 bytes, and 253 + 3 = 256 is one over the limit of 255 for an encoded
  // name.
  EXPECT_FALSE(makeDNSQuery(1, name + "bc"));
}

TEST(DNSReplyCode, Table) {
  const auto reply = [](Bytes header) {
    // Fills up to the 12 bytes of a DNS header and never shortens a longer datagram. The
    // eleven-byte case goes around this helper, since padding would turn it into a valid header.
    header.resize(std::max<std::size_t>(header.size(), 12), 0);
    return header;
  };
  const struct {
    const char* name;
    Bytes datagram;
    std::optional<std::uint8_t> code;
  } cases[] = {
      {"noerror", reply({0x12, 0x34, 0x81, 0x80}), 0},
      {"servfail", reply({0x12, 0x34, 0x81, 0x82}), 2},
      {"nxdomain", reply({0x12, 0x34, 0x81, 0x83}), 3},
      {"high bits ignored", reply({0x12, 0x34, 0x80, 0xF5}), 5},
      {"eleven bytes", Bytes{0x12, 0x34, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"other id high byte", reply({0x13, 0x34, 0x81, 0x80}), std::nullopt},
      {"other id low byte", reply({0x12, 0x35, 0x81, 0x80}), std::nullopt},
      {"query, not a response", reply({0x12, 0x34, 0x01, 0x00}), std::nullopt},
  };
  // A code comes back if the datagram has a full header, both id bytes match 0x1234 and the top
  // bit of the third byte marks a response. The code is the low four bits of the fourth byte, so
  // 0xF5 gives 5.
  for (const auto& c : cases) EXPECT_EQ(dnsReplyCode(c.datagram, 0x1234), c.code) << c.name;
}

}  // namespace
}  // namespace velmora
