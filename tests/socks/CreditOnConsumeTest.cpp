// Credit-on-consume streams: the phone gets WINDOW_UPDATE only for bytes the user has taken,
// by the same 65536-byte rule, and never more credit than it has used.
#include <gtest/gtest.h>

#include "tests/socks/CaseName.h"

#include "tests/mux/MuxTestSupport.h"

namespace velmora {
namespace {

SOCKSTEST_CASES_BY_NAME()

using namespace muxtest;

// The steps run in a fixed order: every DATA frame, then the phone's FIN if asked for, then each
// `consumed` amount as a separate returnCredit. `expectedUpdates` lists the increments of the
// WINDOW_UPDATE frames that follow, in order.
struct CreditCase {
  const char* name;
  std::vector<std::size_t> received;  // DATA payload sizes from the phone
  std::vector<std::uint32_t> consumed;
  bool peerFinBeforeConsume = false;
  std::vector<std::uint32_t> expectedUpdates;
};

// A tcp channel with the default receive window and one stream opened to 10.0.0.1:80.
struct OneStream : ChannelHarness {
  OneStream() : ChannelHarness(MuxChannelType::tcp, MuxChannel::defaultLocalReceiveWindow) {}
  // Initialised after the base class, so the channel already exists. The open leaves a SYN in the
  // sink, which tests must either take out or expect.
  std::shared_ptr<MuxStream> stream = channel->openStream(v4(10, 0, 0, 1, 80));
};

class CreditOnConsume : public ::testing::TestWithParam<CreditCase> {};

TEST_P(CreditOnConsume, UpdatesFollowTheReader) {
  const auto& c = GetParam();
  OneStream h;
  // Set before any DATA arrives, so that no byte is credited on receipt.
  h.stream->setCreditOnConsume();
  std::size_t delivered = 0;
  h.stream->setOnData([&](Bytes b) { delivered += b.size(); });
  h.channel->feed(synAckOk(h.stream->streamID()));
  std::size_t total = 0;
  for (std::size_t n : c.received) {
    h.channel->feed(data(h.stream->streamID(), n));
    total += n;
  }
  if (c.peerFinBeforeConsume) h.channel->feed(fin(h.stream->streamID()));
  // Clears the SYN so that only frames caused by returning credit remain. An update sent during
  // receipt would be discarded here too, but the window check at the end would expose it.
  h.sink.take();
  EXPECT_EQ(delivered, total);
  for (std::uint32_t n : c.consumed) h.channel->returnCredit(h.stream, n);

  std::vector<std::uint32_t> updates;
  for (const auto& f : h.sink.frames) {
    ASSERT_EQ(f.type, MuxFrameType::windowUpdate);
    updates.push_back(readBE32(f.payload.data()));
  }
  EXPECT_EQ(updates, c.expectedUpdates);
  std::uint32_t credited = 0;
  for (auto u : updates) credited += u;
  // Ties the stream's own count to the frames sent: with 100000 received and 65536 credited, the
  // window stands 34464 below its default.
  EXPECT_EQ(h.stream->receiveWindow(), MuxChannel::defaultLocalReceiveWindow - total + credited);
}

// Returned bytes add up until they reach 65536, then go out as one sum: 65535 sends nothing and 1
// more sends 65536, while three takes of 30000 send 90000 at the third. Credit is capped at what
// was received, so returning 70000 after 10 bytes counts as 10 and stays under the threshold.
// After the phone's FIN even 131070 sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Socks, CreditOnConsume,
    ::testing::Values(CreditCase{"NothingTakenNothingCredited", {65535, 34465}, {}, false, {}},
                      CreditCase{
                          "ThresholdAsOnReceipt", {65535, 34465}, {65535, 1}, false, {65536}},
                      CreditCase{"OneUpdateForTheWholeSum",
                                 {30000, 30000, 30000},
                                 {30000, 30000, 30000},
                                 false,
                                 {90000}},
                      CreditCase{"NeverMoreThanReceived", {10}, {70000}, false, {}},
                      CreditCase{"LargeTakeCreditsAll", {65535, 4465}, {70000}, false, {70000}},
                      CreditCase{"NoCreditAfterPhoneFin", {65535, 65535}, {131070}, true, {}}),
    caseName);

TEST(CreditOnConsume, AReaderThatTakesNothingBoundsThePhoneToOneWindow) {
  OneStream h;
  h.stream->setCreditOnConsume();
  bool closed = false;
  h.stream->setOnClose([&] { closed = true; });
  h.channel->feed(synAckOk(h.stream->streamID()));
  for (std::uint32_t left = MuxChannel::defaultLocalReceiveWindow; left > 0;) {
    // The last chunk is cut to what is left, so the window ends at exactly 0 and the single byte
    // sent later is the first one past it.
    const std::uint32_t n = std::min<std::uint32_t>(left, 65535);
    h.channel->feed(data(h.stream->streamID(), n));
    left -= n;
  }
  EXPECT_EQ(h.stream->receiveWindow(), 0u);
  EXPECT_FALSE(closed);
  EXPECT_EQ(h.sink.types(), (std::vector<MuxFrameType>{MuxFrameType::syn}));
  h.channel->feed(data(h.stream->streamID(), 1));
  EXPECT_TRUE(closed) << "a phone past its window is reset";
  EXPECT_EQ(h.sink.types().back(), MuxFrameType::rst);
}

// The second frame brings the receipt total to 65536 and triggers the update. The returnCredit
// after it must add no frame, or the same bytes would be credited twice.
TEST(CreditOnConsume, OrdinaryStreamsStillCreditOnReceipt) {
  OneStream h;
  h.channel->feed(synAckOk(h.stream->streamID()));
  h.channel->feed(data(h.stream->streamID(), 65535));
  h.channel->feed(data(h.stream->streamID(), 1));
  h.channel->returnCredit(h.stream, 65536);
  EXPECT_EQ(h.sink.types(),
            (std::vector<MuxFrameType>{MuxFrameType::syn, MuxFrameType::windowUpdate}));
}

}  // namespace
}  // namespace velmora
