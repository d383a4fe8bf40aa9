/*
 * Runs the endpoint codec over a table of byte blocks, then checks properties that a table row
 * cannot express. A row holds either the expected endpoint, consumed length and printed text, or
 * the expected error, and the parameterised body branches on whether the endpoint is present. Rows
 * that decode are also encoded again and cut at each shorter length, so a new valid row gets those
 * checks for free. The remaining tests cover the shared probe, equality and the limits on domain
 * names.
 */
#include <gtest/gtest.h>

#include "MuxTestSupport.h"
#include "app/mux/MuxEndpoint.h"

using namespace velmora;
using namespace muxtest;

namespace {

struct EndpointCase {
  const char* name;
  Bytes block;
  std::optional<MuxEndpoint> endpoint;  // nothing: decode fails with `error`
  // Counts the block alone: 8 for the IPv4 row whose input is 12 bytes long.
  std::size_t consumed = 0;
  std::string text{};
  // Must be set wherever `endpoint` is empty, because the test dereferences it unchecked.
  std::optional<MuxEndpointDecodeError> error{};
};

std::vector<EndpointCase> endpointCases() {
  // The bytes not listed here start as zero, so setting the last one yields the same sixteen bytes
  // that v6block carries after its type byte.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 1;
  Bytes v6block = hex("00 04 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01 01 bb");
  Bytes v6short(v6block.begin(), v6block.end() - 1);
  // A name block is reserved byte, type, length, name and port, so "hello" consumes 1 + 1 + 1 + 5
  // + 2 = 10. Type 2 is reported as unknown with four bytes present but as truncated with two,
  // which pins the length check ahead of the type check.
  return {
      {"IPv4", hex("00 01 7F 00 00 01 00 50"), v4(127, 0, 0, 1, 80), 8, "127.0.0.1:80"},
      {"IPv4TrailingIgnored", hex("00 01 01 02 03 04 01 BB 00 40 00 00"), v4(1, 2, 3, 4, 443), 8,
       "1.2.3.4:443"},
      {"ReservedByteIgnored", hex("5A 01 7F 00 00 01 00 50"), v4(127, 0, 0, 1, 80), 8,
       "127.0.0.1:80"},
      {"IPv4Short", hex("00 01 7F 00 00 01 00"), std::nullopt, 0, "",
       MuxEndpointDecodeError::truncated()},
      {"IPv6", v6block, MuxEndpoint::ipv6(v6, 443), 20, "[20010db8000000000000000000000001]:443"},
      {"IPv6NineteenBytes", v6short, std::nullopt, 0, "", MuxEndpointDecodeError::truncated()},
      {"EmptyName", hex("00 03 00 01 BB"), MuxEndpoint::domain("", 443), 5, ":443"},
      {"NameWithoutPort", concat({hex("00 03 05"), Bytes{'h', 'e', 'l', 'l', 'o'}}), std::nullopt,
       0, "", MuxEndpointDecodeError::truncated()},
      {"Name", concat({hex("00 03 05"), Bytes{'h', 'e', 'l', 'l', 'o'}, hex("00 50")}),
       MuxEndpoint::domain("hello", 80), 10, "hello:80"},
      {"NameUtf8", concat({hex("00 03 06"), hex("C3 A9 74 C3 A9 2E"), hex("00 50")}),
       MuxEndpoint::domain("\xC3\xA9t\xC3\xA9.", 80), 11, "\xC3\xA9t\xC3\xA9.:80"},
      {"NameNotUtf8", hex("00 03 02 C3 28 00 50"), std::nullopt, 0, "",
       MuxEndpointDecodeError::invalidDomainEncoding()},
      {"NameSurrogate", hex("00 03 03 ED A0 80 00 50"), std::nullopt, 0, "",
       MuxEndpointDecodeError::invalidDomainEncoding()},
      {"NameOverlong", hex("00 03 02 C0 AF 00 50"), std::nullopt, 0, "",
       MuxEndpointDecodeError::invalidDomainEncoding()},
      {"NameFourBytes", hex("00 03 04 61"), std::nullopt, 0, "",
       MuxEndpointDecodeError::truncated()},
      {"UnknownTypeTwo", hex("00 02 00 00"), std::nullopt, 0, "",
       MuxEndpointDecodeError::unknownAtyp(2)},
      {"TypeTwoAlone", hex("00 02"), std::nullopt, 0, "", MuxEndpointDecodeError::truncated()},
      {"ThreeBytes", hex("00 01 7F"), std::nullopt, 0, "", MuxEndpointDecodeError::truncated()},
  };
}

class EndpointDecode : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(EndpointDecode, Vector) {
  const auto& c = GetParam();
  auto r = MuxEndpoint::decode(c.block);
  if (!c.endpoint) {
    // Asserted, so that error() is not read from a successful result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), *c.error);
    return;
  }
  ASSERT_TRUE(r.ok()) << r.error().description();
  EXPECT_EQ(r->endpoint, *c.endpoint);
  EXPECT_EQ(r->consumed, c.consumed);
  EXPECT_EQ(r->endpoint.description(), c.text);
  // A decoded block encodes back to itself (with the reserved byte written as 0x00).
  Bytes expected(c.block.begin(), c.block.begin() + static_cast<std::ptrdiff_t>(c.consumed));
  expected[0] = 0x00;
  EXPECT_EQ(r->endpoint.encode(), expected);
  // Every shorter prefix is truncated.
  for (std::size_t len = 0; len < c.consumed; ++len) {
    // The view shares storage with the whole block, so a decoder that ignored the view's length
    // would find valid bytes and succeed here.
    auto p = MuxEndpoint::decode(ByteView(c.block).first(len));
    ASSERT_FALSE(p.ok()) << "prefix " << len;
    EXPECT_EQ(p.error(), MuxEndpointDecodeError::truncated()) << "prefix " << len;
  }
}

// Row names become part of the test names: keep them unique and limited to letters and digits.
INSTANTIATE_TEST_SUITE_P(Vectors, EndpointDecode, ::testing::ValuesIn(endpointCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Endpoint, LivenessProbe) {
  const auto& probe = MuxEndpoint::livenessProbe();
  EXPECT_EQ(probe.encode(), hex("00 01 C6 12 00 01 BF 6A"));
  EXPECT_EQ(probe.description(), "198.18.0.1:49002");
  EXPECT_EQ(&probe, &MuxEndpoint::livenessProbe());
}

TEST(Endpoint, EqualityComparesCaseAddressAndPort) {
  EXPECT_NE(v4(1, 2, 3, 4, 80), *MuxEndpoint::domain("1.2.3.4", 80));
  EXPECT_NE(v4(1, 2, 3, 4, 80), v4(1, 2, 3, 4, 81));
  EXPECT_NE(v4(1, 2, 3, 4, 80), v4(1, 2, 3, 5, 80));
  EXPECT_EQ(*MuxEndpoint::domain("a.b", 1), *MuxEndpoint::domain("a.b", 1));
  EXPECT_NE(*MuxEndpoint::domain("a.b", 1), *MuxEndpoint::domain("a.B", 1));
}

TEST(Endpoint, DomainRefusesWhatTheBlockCannotHold) {
  EXPECT_TRUE(MuxEndpoint::domain(std::string(255, 'x'), 1).has_value());
  // The length field is one byte, so 256 cannot be stored.
  EXPECT_FALSE(MuxEndpoint::domain(std::string(256, 'x'), 1).has_value());
  EXPECT_FALSE(MuxEndpoint::domain("\xC3\x28", 1).has_value());
  const auto longest = *MuxEndpoint::domain(std::string(255, 'x'), 0xFFFF);
  const Bytes block = longest.encode();
  // 3 leading bytes + 255 for the name + 2 for the port.
  ASSERT_EQ(block.size(), 260u);
  EXPECT_EQ(block[2], 255);
  auto r = MuxEndpoint::decode(block);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->endpoint, longest);
}

}  // namespace
