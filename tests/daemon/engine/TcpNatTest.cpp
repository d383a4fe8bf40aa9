#include "daemon/engine/TcpNat.h"

#include <gtest/gtest.h>

#include "daemon/engine/Checksum.h"
#include "tests/daemon/engine/RecordedPackets.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;
using testing::recorded;

constexpr uint32_t tunnel = 0x0aff0001;         // 10.255.0.1, also the client's source
constexpr uint32_t serverAddress = 0xc0000201;  // 192.0.2.1
constexpr uint16_t listenerPort = 40001;        // as in the recordings

// Drives the NAT with recorded frames and a manual time.
class TcpNatTest : public ::testing::Test {
 protected:
  explicit TcpNatTest(uint16_t firstPort = 1024)
      : nat_({tunnel, {listenerPort, 40002}, 65s, firstPort}) {}

  struct Out {
    TcpNat::Verdict verdict;
    PacketView view;  // of the frame after translation
    std::vector<uint8_t> frame;
  };

  Out pass(std::vector<uint8_t> f, size_t vnet) {
    const auto v = parsePacket(f, vnet);
    EXPECT_TRUE(v.ok());
    const auto verdict = nat_.translate(f, *v, t_);
    const auto w = parsePacket(f, vnet);
    EXPECT_TRUE(w.ok());
    return {verdict, *w, f};
  }
  // A client packet of the recorded flow with another source port.
  static std::vector<uint8_t> fromClientPort(const testing::Recording& r, uint16_t port) {
    auto f = recorded(r.headersHex, r.payloadBytes);
    auto v = *parsePacket(f, r.vnetBytes);
    rewriteTcp(f, v, {v.src.addr, port}, v.dst);
    return f;
  }
  // The listener's reply to a peer slot.
  static std::vector<uint8_t> listenerTo(uint16_t listenerPort, Endpoint peer) {
    auto f = recorded(testing::listenerSynAckPlain.headersHex, 0);
    auto v = *parsePacket(f, 0);
    rewriteTcp(f, v, {tunnel, listenerPort}, peer);
    return f;
  }

  TcpNat nat_;
  TcpNat::Clock::time_point t_{};
};

TEST_F(TcpNatTest, SynIsTurnedToAListenerAndTheReplyBack) {
  const auto syn = pass(recorded(testing::clientSynPlain.headersHex, 0), 0);
  ASSERT_EQ(syn.verdict, TcpNat::Verdict::write);
  // The fake source is the original destination, so the kernel routes the
  // listener's replies back into the TUN device.
  EXPECT_EQ(syn.view.src.addr, serverAddress);
  EXPECT_EQ(syn.view.dst, (Endpoint{tunnel, listenerPort}));
  const uint16_t natPort = syn.view.src.port;

  // A retransmitted SYN keeps its slot.
  EXPECT_EQ(pass(recorded(testing::clientSynPlain.headersHex, 0), 0).view.src.port, natPort);

  const auto reply = pass(listenerTo(listenerPort, {serverAddress, natPort}), 0);
  ASSERT_EQ(reply.verdict, TcpNat::Verdict::write);
  EXPECT_EQ(reply.view.src, (Endpoint{serverAddress, 80}));
  EXPECT_EQ(reply.view.dst, (Endpoint{tunnel, 35152}));

  TcpNat::Slot slot = 0;
  const auto original = nat_.bind(0, {serverAddress, natPort}, &slot);
  ASSERT_TRUE(original.has_value());
  EXPECT_EQ(original->src, (Endpoint{tunnel, 35152}));
  EXPECT_EQ(original->dst, (Endpoint{serverAddress, 80}));
  // A connection accepted twice for one slot is stale.
  EXPECT_FALSE(nat_.bind(0, {serverAddress, natPort}, &slot).has_value());
}

TEST_F(TcpNatTest, OffloadedFramesKeepTheirPartialChecksumValid) {
  const auto syn = pass(recorded(testing::clientSynVnet.headersHex, 0), 10);
  ASSERT_EQ(syn.verdict, TcpNat::Verdict::write);
  const auto data = pass(recorded(testing::clientGsoVnet.headersHex, 3000), 10);
  ASSERT_EQ(data.verdict, TcpNat::Verdict::write);
  EXPECT_EQ(data.view.src.port, syn.view.src.port);
  const auto& v = data.view;
  const uint32_t len = static_cast<uint32_t>(v.ipTotalBytes - v.ipHeaderBytes);
  EXPECT_EQ(load16(data.frame.data() + v.l4Offset + 16),
            pseudoHeaderSum(v.src.addr, v.dst.addr, protoTcp, len));
  // The segmentation request travels unchanged.
  const auto original = recorded(testing::clientGsoVnet.headersHex, 0);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 10, data.frame.begin()));
}

TEST_F(TcpNatTest, UnknownFlowsAreDropped) {
  // Data of a connection the NAT never saw open.
  EXPECT_EQ(pass(recorded(testing::clientDataPlain.headersHex, 1448), 0).verdict,
            TcpNat::Verdict::drop);
  const auto syn = pass(recorded(testing::clientSynPlain.headersHex, 0), 0);
  // A listener reply to a slot that is not in use, or to the wrong address.
  EXPECT_EQ(pass(listenerTo(listenerPort, {serverAddress, 2000}), 0).verdict,
            TcpNat::Verdict::drop);
  EXPECT_EQ(pass(listenerTo(listenerPort, {serverAddress + 1, syn.view.src.port}), 0).verdict,
            TcpNat::Verdict::drop);
  EXPECT_EQ(pass(listenerTo(40002, {serverAddress, syn.view.src.port}), 0).verdict,
            TcpNat::Verdict::drop);
}

TEST_F(TcpNatTest, ReleasedSlotIsHeldUntilQuietForTheHold) {
  const auto syn = pass(recorded(testing::clientSynPlain.headersHex, 0), 0);
  const size_t freeBefore = nat_.freeSlots();
  TcpNat::Slot slot = 0;
  ASSERT_TRUE(nat_.bind(0, {serverAddress, syn.view.src.port}, &slot));
  t_ += 500s;  // a long session: bound slots never expire
  nat_.expire(t_);
  EXPECT_EQ(nat_.entries(), 1u);
  nat_.release(slot, t_);
  // The closing handshake after the release still translates and keeps it held.
  t_ += 30s;
  EXPECT_EQ(pass(listenerTo(listenerPort, {serverAddress, syn.view.src.port}), 0).verdict,
            TcpNat::Verdict::write);
  t_ += 64s;
  nat_.expire(t_);
  EXPECT_EQ(nat_.freeSlots(), freeBefore);
  t_ += 1s;
  nat_.expire(t_);
  EXPECT_EQ(nat_.freeSlots(), freeBefore + 1);
  EXPECT_EQ(nat_.entries(), 0u);
  EXPECT_EQ(pass(listenerTo(listenerPort, {serverAddress, syn.view.src.port}), 0).verdict,
            TcpNat::Verdict::drop);
}

TEST_F(TcpNatTest, NewSynOnAnAcceptedFlowGetsAFreshSlot) {
  const auto first = pass(recorded(testing::clientSynPlain.headersHex, 0), 0);
  TcpNat::Slot slot = 0;
  ASSERT_TRUE(nat_.bind(0, {serverAddress, first.view.src.port}, &slot));
  nat_.release(slot, t_);
  // The client reuses its four-tuple at once; the old slot may be in TIME_WAIT.
  const auto second = pass(recorded(testing::clientSynPlain.headersHex, 0), 0);
  EXPECT_NE((second.view.src.port | second.view.dst.port << 16),
            (first.view.src.port | first.view.dst.port << 16));
  // Both slots translate back to the same client.
  EXPECT_EQ(pass(listenerTo(listenerPort, {serverAddress, first.view.src.port}), 0).view.dst.port,
            35152);
  EXPECT_EQ(pass(listenerTo(second.view.dst.port, {serverAddress, second.view.src.port}), 0)
                .view.dst.port,
            35152);
}

TEST_F(TcpNatTest, UnacceptedSynIsForgottenAfterTheHold) {
  pass(recorded(testing::clientSynPlain.headersHex, 0), 0);
  t_ += 66s;
  nat_.expire(t_);
  EXPECT_EQ(nat_.entries(), 0u);
  EXPECT_EQ(pass(recorded(testing::clientDataPlain.headersHex, 1448), 0).verdict,
            TcpNat::Verdict::drop);
}

class SmallPoolTest : public TcpNatTest {
 protected:
  SmallPoolTest() : TcpNatTest(65535) {}  // two slots: one port on each listener
};

TEST_F(SmallPoolTest, FullPoolDropsSynsAndReusesTheOldestFreedSlot) {
  const auto a = pass(fromClientPort(testing::clientSynPlain, 1111), 0);
  const auto b = pass(fromClientPort(testing::clientSynPlain, 2222), 0);
  ASSERT_EQ(a.verdict, TcpNat::Verdict::write);
  ASSERT_EQ(b.verdict, TcpNat::Verdict::write);
  EXPECT_EQ(pass(fromClientPort(testing::clientSynPlain, 3333), 0).verdict, TcpNat::Verdict::drop);

  TcpNat::Slot sa = 0, sb = 0;
  ASSERT_TRUE(nat_.bind(0, {serverAddress, a.view.src.port}, &sa));
  ASSERT_TRUE(nat_.bind(1, {serverAddress, b.view.src.port}, &sb));
  nat_.release(sb, t_);
  t_ += 30s;
  nat_.release(sa, t_);
  t_ += 36s;
  nat_.expire(t_);  // b's slot is free, a's still held
  t_ += 30s;
  nat_.expire(t_);  // now a's too, after b's
  const auto c = pass(fromClientPort(testing::clientSynPlain, 3333), 0);
  const auto d = pass(fromClientPort(testing::clientSynPlain, 4444), 0);
  ASSERT_EQ(c.verdict, TcpNat::Verdict::write);
  ASSERT_EQ(d.verdict, TcpNat::Verdict::write);
  EXPECT_EQ(c.view.dst.port, b.view.dst.port);
  EXPECT_EQ(d.view.dst.port, a.view.dst.port);
}

}  // namespace
}  // namespace velmora::engine
