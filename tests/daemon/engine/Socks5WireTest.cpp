/*
 * Checks the SOCKS5 message helpers on fixed byte strings, without any socket: building requests
 * and UDP headers, judging the method reply, and measuring and parsing replies. Measuring and
 * parsing are separate steps, so a reply's length can be known before all of it has arrived.
 */
#include "daemon/engine/Socks5Wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::engine::socks5 {
namespace {

TEST(Socks5WireTest, RequestCarriesTheIpv4Target) {
  const auto r = request(cmdConnect, {0xc0000201, 443});
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()),
            (std::vector<uint8_t>{5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb}));
  EXPECT_EQ(request(cmdUdpAssociate, {0x7f000001, 5353})[1], 3);
}

TEST(Socks5WireTest, MethodReply) {
  // 0xff is the proxy's answer that no offered method suits it; v4 has a good method but the wrong
  // version.
  const uint8_t ok[2] = {5, 0}, noAuth[2] = {5, 0xff}, v4[2] = {4, 0};
  EXPECT_TRUE(methodAccepted(ok));
  EXPECT_FALSE(methodAccepted(noAuth));
  EXPECT_FALSE(methodAccepted(v4));
}

struct ReplyCase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Empty when the length cannot be told from the bytes; otherwise it may exceed the bytes
  // present.
  std::optional<size_t> total;  // replyBytes of the bytes
  bool parses;
  uint8_t code;
  std::optional<Endpoint> bound;
};

class ReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyTest, LengthAndFields) {
  const auto& c = GetParam();
  EXPECT_EQ(replyBytes(c.bytes), c.total);
  const auto r = parseReply(c.bytes);
  ASSERT_EQ(r.has_value(), c.parses);
  if (!r) return;
  EXPECT_EQ(r->code, c.code);
  EXPECT_EQ(r->bound, c.bound);
}

// Lengths are 4 bytes of head, the address and 2 bytes of port: 4 + 4 + 2 for IPv4, 4 + (1 + 3) +
// 2 for the domain, 4 + 16 + 2 for IPv6. "refused" still parses, since the code is only reported.
// "wrong_version" gets a length of 10 but does not parse, so the version is left to parseReply.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyTest,
    ::testing::Values(
        ReplyCase{"ipv4_success",
                  {5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38},
                  10,
                  true,
                  0,
                  Endpoint{0x7f000001, 1080}},
        ReplyCase{"refused", {5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, 10, true, 5, Endpoint{0, 0}},
        ReplyCase{"domain", {5, 0, 0, 3, 3, 'a', 'b', 'c', 0, 80}, 10, true, 0, std::nullopt},
        ReplyCase{"ipv6",
                  {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
                  22,
                  true,
                  0,
                  std::nullopt},
        ReplyCase{"head_only", {5, 0, 0, 1}, std::nullopt, false, 0, std::nullopt},
        ReplyCase{"unknown_address_type",
                  {5, 0, 0, 9, 0, 0, 0, 0, 0, 0},
                  std::nullopt,
                  false,
                  0,
                  std::nullopt},
        ReplyCase{"short_body", {5, 0, 0, 1, 1, 2, 3}, 10, false, 0, std::nullopt},
        ReplyCase{"wrong_version", {4, 0, 0, 1, 1, 2, 3, 4, 0, 1}, 10, false, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Socks5WireTest, UdpHeader) {
  uint8_t h[udpIPv4HeaderBytes];
  writeUdpHeader(h, {0xc0000201, 53});
  EXPECT_EQ(std::vector<uint8_t>(h, h + 10),
            (std::vector<uint8_t>{0, 0, 0, 1, 192, 0, 2, 1, 0, 53}));

  std::vector<uint8_t> d(h, h + 10);
  d.push_back('x');
  EXPECT_EQ(udpHeaderBytes(d), 10u);
  // The length byte counts too: 4 + 1 + 1 + 2 = 8, and 'x' is payload.
  const std::vector<uint8_t> domain{0, 0, 0, 3, 1, 'a', 0, 53, 'x'};
  EXPECT_EQ(udpHeaderBytes(domain), 8u);
  auto fragment = d;
  // Byte 2 is the fragment number; anything but a whole datagram is refused.
  fragment[2] = 1;
  EXPECT_EQ(udpHeaderBytes(fragment), std::nullopt);
  // One byte short of the IPv4 header.
  EXPECT_EQ(udpHeaderBytes(std::span<const uint8_t>(d.data(), 9)), std::nullopt);
  // Claims a 200-byte name, so the header would need 207 bytes where 6 are present.
  const std::vector<uint8_t> longName{0, 0, 0, 3, 200, 'a'};
  EXPECT_EQ(udpHeaderBytes(longName), std::nullopt);
}

}  // namespace
}  // namespace velmora::engine::socks5
