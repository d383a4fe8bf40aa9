// The SOCKS5 address reader, the UDP datagram header rule and the probe line reader.
#include <gtest/gtest.h>

#include "tests/socks/CaseName.h"

#include "app/mux/MuxUDPBridge.h"
#include "app/mux/ProbeInbox.h"
#include "app/mux/SOCKSAddress.h"
#include "tests/mux/MuxTestSupport.h"

namespace velmora {
namespace {

SOCKSTEST_CASES_BY_NAME()

using muxtest::hex;

// One expected string serves both outcomes, so a case reads the same whether the parser returns an
// address or an error.
struct AddressCase {
  const char* name;
  std::uint8_t atyp;
  const char* bytes;     // hex, read from offset 1
  const char* expected;  // description, or the error's
};

class ParseSOCKSAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ParseSOCKSAddress, ReadsOrRefuses) {
  const auto& c = GetParam();
  // The EE byte fills index 0, so a reader that ignored its offset would take it for address data.
  // For DomainWithoutLength it is the only byte, and offset 1 is then the end of the input.
  const Bytes bytes = hex(std::string("EE") + c.bytes);
  auto parsed = parseSOCKSAddress(c.atyp, bytes, 1);
  const std::string got = parsed ? parsed->description() : parsed.error().description();
  EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Socks, ParseSOCKSAddress,
    ::testing::Values(AddressCase{"IPv4", 1, "7F000001 0050", "127.0.0.1:80"},
                      AddressCase{"IPv4Truncated", 1, "7F000001 00", "truncated"},
                      AddressCase{"IPv6", 4, "20010DB8000000000000000000000001 01BB",
                                  "[20010db8000000000000000000000001]:443"},
                      AddressCase{"IPv6Truncated", 4, "20010DB80000000000000000000000 01BB",
                                  "truncated"},
                      AddressCase{"Domain", 3, "05 68656C6C6F 0050", "hello:80"},
                      AddressCase{"EmptyDomain", 3, "00 01BB", ":443"},
                      AddressCase{"DomainWithoutPort", 3, "05 68656C6C6F", "truncated"},
                      AddressCase{"DomainWithoutLength", 3, "", "truncated"},
                      AddressCase{"DomainNotUtf8", 3, "02 C328 0050", "invalidDomainEncoding"},
                      AddressCase{"UnknownAtyp", 2, "7F000001 0050", "unknownAtyp(2)"}),
    caseName);

struct HeaderCase {
  const char* name;
  const char* datagram;
  // 0 can't clash with a real length, because a valid header has at least its four fixed bytes.
  std::size_t headerLength;  // 0 = malformed
};

class DatagramHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DatagramHeader, Length) {
  EXPECT_EQ(socksDatagramHeaderLength(hex(GetParam().datagram)), GetParam().headerLength);
}

INSTANTIATE_TEST_SUITE_P(
    Socks, DatagramHeader,
    ::testing::Values(HeaderCase{"IPv4WithPayload", "0000 00 01 C0000201 0035 AABB", 10},
                      HeaderCase{"IPv4HeaderOnly", "0000 00 01 C0000201 0035", 10},
                      HeaderCase{"RsvNotExamined", "FFFF 00 01 C0000201 0035", 10},
                      HeaderCase{"IPv6", "0000 00 04 20010DB8000000000000000000000001 0035", 22},
                      HeaderCase{"Domain", "0000 00 03 03 616263 0035 01", 10},
                      HeaderCase{"Frag1", "0000 01 01 C0000201 0035 AA", 0},
                      HeaderCase{"ThreeBytes", "000000", 0},
                      HeaderCase{"UnknownAtyp", "0000 00 02 C0000201 0035", 0},
                      HeaderCase{"DomainWithoutLength", "0000 00 03", 0},
                      HeaderCase{"ShortIPv4", "0000 00 01 C00002", 0},
                      HeaderCase{"ShortDomain", "0000 00 03 05 6162", 0}),
    caseName);

TEST(ProbeInbox, LineCompletesAcrossChunksAndStaysTheSame) {
  ProbeInbox inbox;
  const std::string first = "QX-PROBE v1 ";
  inbox.append(Bytes(first.begin(), first.end()));
  // No newline has come yet, so there is no line to give.
  EXPECT_FALSE(inbox.takeLine());
  const std::string second = "ok\nignored\n";
  inbox.append(Bytes(second.begin(), second.end()));
  // The line is joined from both chunks and ends before the first newline; what follows it is left
  // out.
  EXPECT_EQ(inbox.takeLine(), "QX-PROBE v1 ok");
  // Taking the line doesn't use it up, so a second call gives the same text.
  EXPECT_EQ(inbox.takeLine(), "QX-PROBE v1 ok");
}

}  // namespace
}  // namespace velmora
