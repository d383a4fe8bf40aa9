// Credit-on-consume streams: the phone gets WINDOW_UPDATE only for bytes the user has taken,
// by the same 65536-byte rule, and never more credit than it has used.
#include <gtest/gtest.h>

#include "tests/socks/CaseName.h"

#include "tests/mux/MuxTestSupport.h"

namespace velmora {
namespace {

SOCKSTEST_PRINT_CASES_BY_NAME()

using namespace muxtest;

struct CreditCase {
  const char* name;
  std::vector<std::size_t> received;  // DATA payload sizes from the phone
  std::vector<std::uint32_t> consumed;
  bool peerFinBeforeConsume = false;
  std::vector<std::uint32_t> expectedUpdates;
};

class CreditOnConsume : public ::testing::TestWithParam<CreditCase> {};

TEST_P(CreditOnConsume, UpdatesFollowTheReader) {
  const auto& c = GetParam();
  ChannelHarness h(MuxChannelType::tcp, MuxChannel::defaultLocalReceiveWindow);
  auto& channel = h.channel;
  auto& sink = h.sink;
  auto stream = channel->openStream(v4(10, 0, 0, 1, 80));
  stream->setCreditOnConsume();
  std::size_t delivered = 0;
  stream->setOnData([&](Bytes b) { delivered += b.size(); });
  channel->feed(synAckOk(stream->streamID()));
  std::size_t total = 0;
  for (std::size_t n : c.received) {
    channel->feed(data(stream->streamID(), n));
    total += n;
  }
  if (c.peerFinBeforeConsume) channel->feed(fin(stream->streamID()));
  sink.take();
  EXPECT_EQ(delivered, total);
  for (std::uint32_t n : c.consumed) channel->returnCredit(stream, n);

  std::vector<std::uint32_t> updates;
  for (const auto& f : sink.frames) {
    ASSERT_EQ(f.type, MuxFrameType::windowUpdate);
    updates.push_back(readBE32(f.payload.data()));
  }
  EXPECT_EQ(updates, c.expectedUpdates);
  std::uint32_t credited = 0;
  for (auto u : updates) credited += u;
  EXPECT_EQ(stream->receiveWindow(), MuxChannel::defaultLocalReceiveWindow - total + credited);
}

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
    [](const auto& info) { return std::string(info.param.name); });

TEST(CreditOnConsume, AReaderThatTakesNothingBoundsThePhoneToOneWindow) {
  ChannelHarness h(MuxChannelType::tcp, MuxChannel::defaultLocalReceiveWindow);
  auto& channel = h.channel;
  auto& sink = h.sink;
  auto stream = channel->openStream(v4(10, 0, 0, 1, 80));
  stream->setCreditOnConsume();
  bool closed = false;
  stream->setOnClose([&] { closed = true; });
  channel->feed(synAckOk(stream->streamID()));
  for (std::uint32_t left = MuxChannel::defaultLocalReceiveWindow; left > 0;) {
    const std::uint32_t n = std::min<std::uint32_t>(left, 65535);
    channel->feed(data(stream->streamID(), n));
    left -= n;
  }
  EXPECT_EQ(stream->receiveWindow(), 0u);
  EXPECT_FALSE(closed);
  EXPECT_EQ(sink.types(), (std::vector<MuxFrameType>{MuxFrameType::syn}));
  channel->feed(data(stream->streamID(), 1));
  EXPECT_TRUE(closed) << "a phone past its window is reset";
  EXPECT_EQ(sink.types().back(), MuxFrameType::rst);
}

TEST(CreditOnConsume, OrdinaryStreamsStillCreditOnReceipt) {
  ChannelHarness h(MuxChannelType::tcp, MuxChannel::defaultLocalReceiveWindow);
  auto& channel = h.channel;
  auto& sink = h.sink;
  auto stream = channel->openStream(v4(10, 0, 0, 1, 80));
  channel->feed(synAckOk(stream->streamID()));
  channel->feed(data(stream->streamID(), 65535));
  channel->feed(data(stream->streamID(), 1));
  channel->returnCredit(stream, 65536);
  EXPECT_EQ(sink.types(),
            (std::vector<MuxFrameType>{MuxFrameType::syn, MuxFrameType::windowUpdate}));
}

}  // namespace
}  // namespace velmora
