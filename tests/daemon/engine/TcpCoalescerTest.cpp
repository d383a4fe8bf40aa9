/*
 * Checks that consecutive TCP data segments are joined into one valid packet and that unrelated
 * ones are kept apart. Segments go in through add together with their parsed view; a false result
 * means that the segment was not taken, and take hands out what is held and leaves the coalescer
 * empty. The recorded segments follow each other in sequence, so the order of the add calls
 * matters.
 */
#include "daemon/engine/TcpCoalescer.h"

#include <gtest/gtest.h>

#include <functional>

#include "daemon/engine/Checksum.h"
#include "tests/daemon/engine/RecordedPackets.h"

namespace velmora::engine {
namespace {

using testing::recorded;
using testing::Recording;

struct Frame {
  std::vector<uint8_t> bytes;
  PacketView view;
};

Frame frameOf(const Recording& r) {
  Frame f{recorded(r.headersHex, r.payloadBytes), {}};
  // Dereferenced unchecked with a virtio-net length of 0, so only plain recordings that parse may
  // be passed in.
  f.view = *parsePacket(f.bytes, 0);
  return f;
}

// The joined packet must pass the checks the kernel makes on receipt.
void expectValid(std::span<const uint8_t> p, size_t payload, uint8_t flags, uint32_t seq) {
  const auto v = parsePacket(p, 0);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->payloadBytes, payload);
  EXPECT_EQ(v->tcpFlags, flags);
  EXPECT_EQ(load32(p.data() + v->l4Offset + 4), seq);
  EXPECT_EQ(sumBytes(p.data(), v->ipHeaderBytes), 0xffff);
  const uint32_t len = static_cast<uint32_t>(v->ipTotalBytes - v->ipHeaderBytes);
  EXPECT_EQ(sumBytes(p.data() + v->l4Offset, len,
                     pseudoHeaderSum(v->src.addr, v->dst.addr, protoTcp, len)),
            0xffff);
  // A header left between two joined payloads would show up here as a byte other than 'A'.
  for (size_t i = v->payloadOffset; i < p.size(); ++i) ASSERT_EQ(p[i], 'A') << i;
}

TEST(TcpCoalescerTest, JoinsConsecutiveSegmentsUpToThePush) {
  TcpCoalescer c;
  const Frame a = frameOf(testing::clientDataPlain), b = frameOf(testing::clientData2Plain),
              d = frameOf(testing::clientData3Plain);
  ASSERT_TRUE(c.add(a.bytes, a.view));
  ASSERT_TRUE(c.add(b.bytes, b.view));
  ASSERT_TRUE(c.add(d.bytes, d.view));
  // After a PSH the held packet takes nothing more.
  EXPECT_FALSE(c.add(a.bytes, a.view));
  const auto joined = c.take();
  EXPECT_FALSE(c.holding());
  // The joined packet keeps the first sequence number and takes on the PSH of the last segment.
  // The parts line up because 0x8b870c33 + 1448 = 0x8b8711db, and another 1448 gives 0x8b871783.
  expectValid(joined, 1448 + 1448 + 104, tcpAck | 0x08, 0x8b870c33);
}

struct Unjoinable {
  const char* name;
  std::function<void(Frame&)> change;  // applied to the second segment
};

class UnjoinableTest : public ::testing::TestWithParam<Unjoinable> {};

TEST_P(UnjoinableTest, StaysASegmentOfItsOwn) {
  TcpCoalescer c;
  const Frame a = frameOf(testing::clientDataPlain);
  Frame b = frameOf(testing::clientData2Plain);
  GetParam().change(b);
  // The change edits bytes only, so the view has to be made anew to match them.
  b.view = *parsePacket(b.bytes, 0);
  ASSERT_TRUE(c.add(a.bytes, a.view));
  EXPECT_FALSE(c.add(b.bytes, b.view));
  // The held segment comes out as it went in.
  const auto held = c.take();
  EXPECT_EQ(std::vector<uint8_t>(held.begin(), held.end()), a.bytes);
}

// Replaces a 32-bit field and adjusts the TCP checksum at 20 + 16 = 36 to fit, so that a refusal
// comes from the field and not from a bad checksum. The offset holds only for frames with a
// 20-byte IP header and no virtio-net header.
void setField32(Frame& f, size_t at, uint32_t v) {
  const uint32_t old = load32(f.bytes.data() + at);
  store32(f.bytes.data() + at, v);
  store16(f.bytes.data() + 36, checksumReplace32(load16(f.bytes.data() + 36), old, v));
}

// Each case breaks one condition for joining. Offsets 24 and 28 are the sequence and
// acknowledgement numbers, 44 is the sender's timestamp behind two padding bytes and the option
// head, and 33 is the flags byte. The gap is a single byte: 0x8b8711dc where 0x8b8711db would
// follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnjoinableTest,
    ::testing::Values(
        Unjoinable{"gap_in_sequence", [](Frame& f) { setField32(f, 24, 0x8b8711dc); }},
        Unjoinable{"other_acknowledgement", [](Frame& f) { setField32(f, 28, 0xca512d2e); }},
        Unjoinable{"other_timestamp", [](Frame& f) { setField32(f, 44, 0x9ddf3e09); }},
        Unjoinable{"other_port",
                   [](Frame& f) {
                     auto v = *parsePacket(f.bytes, 0);
                     rewriteTcp(f.bytes, v, {v.src.addr, 35153}, v.dst);
                   }},
        Unjoinable{"fin", [](Frame& f) { f.bytes[33] |= tcpFin; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpCoalescerTest, HoldsNothingButDataSegments) {
  TcpCoalescer c;
  const Frame syn = frameOf(testing::clientSynPlain);
  // A SYN has no payload to join; refusing it must not leave it held either.
  EXPECT_FALSE(c.add(syn.bytes, syn.view));
  EXPECT_FALSE(c.holding());
}

}  // namespace
}  // namespace velmora::engine
