/*
 * Checks packet parsing, TCP address rewriting and UDP packet building, mostly against frames
 * captured from a TUN device. The recording tests rebuild a frame with frameOf, hand it to
 * parsePacket and use the offsets in the returned view to recompute checksums or to rewrite the
 * frame. The malformed cases damage a good recording and expect one particular PacketDrop, while
 * the UDP tests build a packet and parse it back. A view describes the bytes as they were when
 * parsed, so a rewritten frame is parsed again before its fields are compared.
 */
#include "daemon/engine/Packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "daemon/engine/Checksum.h"
#include "tests/daemon/engine/RecordedPackets.h"

namespace velmora::engine {
namespace {

using testing::recorded;
using testing::Recording;

constexpr uint32_t client = 0x0aff0001;         // 10.255.0.1
constexpr uint32_t serverAddress = 0xc0000201;  // 192.0.2.1

std::vector<uint8_t> frameOf(const Recording& r) {
  return recorded(r.headersHex, r.payloadBytes);
}

// The IPv4 header checksum is valid when the header sums to 0xffff.
bool ipChecksumValid(const std::vector<uint8_t>& f, const PacketView& v) {
  return sumBytes(f.data() + v.vnetBytes, v.ipHeaderBytes) == 0xffff;
}

// A complete TCP checksum is valid when segment and pseudo-header sum to 0xffff;
// a partial one holds exactly the pseudo-header sum.
bool tcpChecksumValid(const std::vector<uint8_t>& f, const PacketView& v) {
  // The pseudo-header counts the TCP header and payload only: 1500 - 20 = 1480 for
  // clientDataPlain.
  const uint32_t len = static_cast<uint32_t>(v.ipTotalBytes - v.ipHeaderBytes);
  const uint16_t pseudo = pseudoHeaderSum(v.src.addr, v.dst.addr, protoTcp, len);
  // A partial checksum field holds the sum itself, not its complement, so it is compared directly;
  // it sits 16 bytes into the TCP header.
  if (v.partialChecksum) return load16(f.data() + v.l4Offset + 16) == pseudo;
  return sumBytes(f.data() + v.l4Offset, len, pseudo) == 0xffff;
}

struct ParseCase {
  const Recording* rec;
  Endpoint src, dst;
  uint8_t flags;
  bool partial;
};

class RecordedPacketTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RecordedPacketTest, ParsesWithValidChecksums) {
  const auto& c = GetParam();
  auto f = frameOf(*c.rec);
  const auto v = parsePacket(f, c.rec->vnetBytes);
  ASSERT_TRUE(v.ok()) << static_cast<int>(v.error());
  EXPECT_EQ(v->protocol, protoTcp);
  EXPECT_EQ(v->src, c.src);
  EXPECT_EQ(v->dst, c.dst);
  EXPECT_EQ(v->tcpFlags, c.flags);
  EXPECT_EQ(v->partialChecksum, c.partial);
  EXPECT_EQ(v->payloadBytes, c.rec->payloadBytes);
  // The recordings end with the IP packet, so the lengths add up to the whole frame: 10 + 3052 =
  // 3062 for clientGsoVnet.
  EXPECT_EQ(v->vnetBytes + v->ipTotalBytes, f.size());
  EXPECT_TRUE(ipChecksumValid(f, *v));
  EXPECT_TRUE(tcpChecksumValid(f, *v));
}

TEST_P(RecordedPacketTest, RewriteKeepsChecksumsValid) {
  const auto& c = GetParam();
  auto f = frameOf(*c.rec);
  const auto v = parsePacket(f, c.rec->vnetBytes);
  ASSERT_TRUE(v.ok());
  // Every word of the addresses and ports changes, including to and from 0xffff.
  const Endpoint newSrc{0xcb007107, 0xffff}, newDst{0x0aff0001, 0x0001};
  rewriteTcp(f, *v, newSrc, newDst);
  // v still holds the old endpoints; only a second parse shows what was written.
  const auto w = parsePacket(f, c.rec->vnetBytes);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->src, newSrc);
  EXPECT_EQ(w->dst, newDst);
  EXPECT_TRUE(ipChecksumValid(f, *w));
  EXPECT_TRUE(tcpChecksumValid(f, *w));
  // And back again restores the recording byte for byte.
  rewriteTcp(f, *w, c.src, c.dst);
  // Stricter than the sum checks, which accept a checksum of 0x0000 and of 0xffff alike because
  // both are zero in ones' complement.
  EXPECT_EQ(f, frameOf(*c.rec));
}

TEST_P(RecordedPacketTest, EveryShorterPrefixIsRejected) {
  const auto& c = GetParam();
  const auto f = frameOf(*c.rec);
  // Cuts fall inside every header and inside the payload. In the last case the headers are
  // complete, so the IP total length has to give it away, as when 1499 bytes are left of 1500.
  for (size_t n = 0; n < f.size(); ++n) {
    const std::vector<uint8_t> prefix(f.begin(), f.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(parsePacket(prefix, c.rec->vnetBytes).ok()) << "prefix of " << n << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordedPacketTest,
    ::testing::Values(
        ParseCase{&testing::clientSynPlain, {client, 35152}, {serverAddress, 80}, tcpSyn, false},
        ParseCase{&testing::clientDataPlain, {client, 35152}, {serverAddress, 80}, tcpAck, false},
        ParseCase{&testing::listenerSynAckPlain,
                  {client, 40001},
                  {serverAddress, 1024},
                  tcpSyn | tcpAck,
                  false},
        ParseCase{&testing::clientSynVnet, {client, 40180}, {serverAddress, 80}, tcpSyn, true},
        ParseCase{&testing::clientGsoVnet, {client, 40180}, {serverAddress, 80}, 0x18, true},
        ParseCase{
            &testing::listenerAckVnet, {client, 40001}, {serverAddress, 1024}, tcpAck, true}));

struct MalformedCase {
  const char* name;
  const Recording* rec;
  // Gets the offset of the IP header, 0 for plain frames and 10 behind a virtio-net header, so IP
  // and TCP edits are written relative to it.
  std::function<void(std::vector<uint8_t>&, size_t ip)> mutate;
  PacketDrop expected;
};

class MalformedPacketTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedPacketTest, IsDroppedForItsReason) {
  const auto& c = GetParam();
  auto f = frameOf(*c.rec);
  // No case repairs a checksum, so the expected reason has to come from the structure of the
  // packet.
  c.mutate(f, c.rec->vnetBytes);
  const auto v = parsePacket(f, c.rec->vnetBytes);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), c.expected);
}

const Recording* const plain = &testing::clientDataPlain;
// Starts with the virtio-net header: flags at byte 0, segmentation type at 1 and checksum start at
// 6, which is 20 here to match the IP header length. The offload cases edit these bytes.
const Recording* const gso = &testing::clientGsoVnet;

// Many cases step just past a limit: 0x05dd claims 1501 bytes of a 1500-byte frame, 0x44 gives a
// 16-byte IP header, and 19 is one below the smallest header. Fragments need two cases, because a
// first fragment has only the more-fragments bit and a last one only an offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedPacketTest,
    ::testing::Values(
        MalformedCase{"ipv6", plain, [](auto& f, size_t ip) { f[ip] = 0x60; },
                      PacketDrop::notIpv4},
        MalformedCase{"header_length_below_20", plain, [](auto& f, size_t ip) { f[ip] = 0x44; },
                      PacketDrop::badHeader},
        MalformedCase{"total_length_past_frame", plain,
                      [](auto& f, size_t ip) { store16(&f[ip + 2], 0x05dd); },
                      PacketDrop::truncated},
        MalformedCase{"total_length_below_header", plain,
                      [](auto& f, size_t ip) { store16(&f[ip + 2], 19); }, PacketDrop::badHeader},
        MalformedCase{"more_fragments", plain, [](auto& f, size_t ip) { f[ip + 6] = 0x20; },
                      PacketDrop::fragment},
        MalformedCase{"fragment_offset", plain,
                      [](auto& f, size_t ip) { store16(&f[ip + 6], 0x0010); },
                      PacketDrop::fragment},
        MalformedCase{"icmp", plain, [](auto& f, size_t ip) { f[ip + 9] = 1; },
                      PacketDrop::unsupportedProtocol},
        MalformedCase{"multicast_destination", plain,
                      [](auto& f, size_t ip) { store32(&f[ip + 16], 0xe0000001); },
                      PacketDrop::notUnicast},
        MalformedCase{"limited_broadcast", plain,
                      [](auto& f, size_t ip) { store32(&f[ip + 16], 0xffffffff); },
                      PacketDrop::notUnicast},
        MalformedCase{"this_network", plain,
                      [](auto& f, size_t ip) { store32(&f[ip + 16], 0x00000001); },
                      PacketDrop::notUnicast},
        MalformedCase{"tcp_data_offset_below_5", plain,
                      [](auto& f, size_t ip) { f[ip + 20 + 12] = 0x40; }, PacketDrop::badHeader},
        MalformedCase{"tcp_data_offset_past_segment", plain,
                      [](auto& f, size_t ip) {
                        // Leaves 20 bytes of IP header and 32 of TCP, with total length and frame
                        // size agreeing, so that only the data offset is wrong: 15 words claim 60
                        // bytes of a 32-byte segment.
                        store16(&f[ip + 2], 52);
                        f.resize(ip + 52);
                        f[ip + 20 + 12] = 0xf0;
                      },
                      PacketDrop::truncated},
        MalformedCase{"udp_length_past_packet", plain,
                      [](auto& f, size_t ip) {
                        // The TCP bytes now read as a UDP header, whose length field is at 20 + 4.
                        // Only 1480 bytes follow the IP header, so 1500 is too many.
                        f[ip + 9] = protoUdp;
                        store16(&f[ip + 24], 1500);
                      },
                      PacketDrop::truncated},
        MalformedCase{"udp_length_below_8", plain,
                      [](auto& f, size_t ip) {
                        f[ip + 9] = protoUdp;
                        store16(&f[ip + 24], 7);
                      },
                      PacketDrop::badHeader},
        MalformedCase{"gso_for_ipv6", gso, [](auto& f, size_t) { f[1] = 4; },
                      PacketDrop::badOffload},
        MalformedCase{"gso_without_checksum_offload", gso, [](auto& f, size_t) { f[0] = 0; },
                      PacketDrop::badOffload},
        MalformedCase{"checksum_start_elsewhere", gso, [](auto& f, size_t) { f[6] = 24; },
                      PacketDrop::badOffload},
        MalformedCase{"gso_on_udp", gso,
                      [](auto& f, size_t ip) {
                        f[ip + 9] = protoUdp;
                        // Writes a UDP length that fits, 3062 - 10 - 20 = 3032, so that the packet
                        // is refused for its TCP segmentation request and not for its length.
                        store16(&f[ip + 24], static_cast<uint16_t>(f.size() - ip - 20));
                      },
                      PacketDrop::badOffload}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UdpPacketTest, BuiltReplyParsesWithValidChecksums) {
  // Five bytes make the UDP length 13, so the checksum has to cover an odd last byte.
  const std::vector<uint8_t> payload{'e', 'c', 'h', 'o', '!'};
  for (const size_t vnet : {size_t{0}, vnetHeaderBytes}) {
    std::vector<uint8_t> out(2048);
    const Endpoint from{serverAddress, 7}, to{client, 50000};
    const size_t n = buildUdpPacket(out, vnet, from, to, payload, 42);
    ASSERT_EQ(n, vnet + 28 + payload.size());
    out.resize(n);
    const auto v = parsePacket(out, vnet);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->protocol, protoUdp);
    EXPECT_EQ(v->src, from);
    EXPECT_EQ(v->dst, to);
    EXPECT_EQ(
        std::vector<uint8_t>(out.begin() + static_cast<ptrdiff_t>(v->payloadOffset), out.end()),
        payload);
    EXPECT_TRUE(ipChecksumValid(out, *v));
    // The UDP checksum must be complete in both rounds, even behind a virtio-net header, unlike in
    // the recorded TCP frames.
    EXPECT_EQ(sumBytes(out.data() + v->l4Offset, 8 + payload.size(),
                       pseudoHeaderSum(from.addr, to.addr, protoUdp, 8 + payload.size())),
              0xffff);
  }
}

TEST(UdpPacketTest, RefusesWhatDoesNotFit) {
  std::vector<uint8_t> out(100);
  const std::vector<uint8_t> big(80);
  // Needs 80 + 28 = 108 bytes where 100 are there; a result of zero means refusal.
  EXPECT_EQ(buildUdpPacket(out, 0, {serverAddress, 1}, {client, 2}, big, 1), 0u);
  std::vector<uint8_t> huge(65535 - 27);
  std::vector<uint8_t> room(70000);
  // 65508 + 28 = 65536 is one more than the 16-bit total length can hold. The buffer has room to
  // spare, so that limit alone is tested.
  EXPECT_EQ(buildUdpPacket(room, 0, {serverAddress, 1}, {client, 2}, huge, 1), 0u);
}

}  // namespace
}  // namespace velmora::engine
