// The frame cutter: the same frames whatever the inputs' boundaries, and a decode error after
// the frames before it.
#include <gtest/gtest.h>

#include "app/mux/MuxFrameCutter.h"
#include "tests/mux/MuxTestSupport.h"

namespace velmora {
namespace {

using muxtest::concat;
using muxtest::frame;

// Steps of 13 modulo 256 repeat only after 256 bytes, so a byte lost or shifted inside a payload
// shows up in the comparison.
Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return out;
}

// Covers the edge sizes too: a payload of the maximum length, and empty ones. The list ends with
// an empty DATA frame, which must come out on its header alone, with no later byte to push it.
const std::vector<MuxFrame> expected{
    {MuxFrameType::synAck, 1, {0, 0, 4, 0, 0}},
    {MuxFrameType::data, 1, pattern(1000)},
    {MuxFrameType::windowUpdate, 1, {0, 1, 0, 0}},
    {MuxFrameType::data, 3, pattern(MuxFrame::maxPayloadBytes)},
    {MuxFrameType::fin, 1, {}},
    {MuxFrameType::data, 5, {}},
};

Bytes wire() {
  Bytes out;
  for (const auto& f : expected) {
    const Bytes one = f.encode();
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST(FrameCutter, SameFramesAtEverySplit) {
  const Bytes bytes = wire();
  // Every offset through the first frames and the large payload's head, then a stride.
  for (std::size_t split = 0; split <= bytes.size(); split += split < 2100 ? 1 : 977) {
    MuxFrameCutter cutter;
    std::vector<MuxFrame> out;
    const ByteView all(bytes);
    ASSERT_FALSE(cutter.cut(all.first(split), out)) << split;
    ASSERT_FALSE(cutter.cut(all.subspan(split), out)) << split;
    EXPECT_EQ(out, expected) << "split at " << split;
    EXPECT_EQ(cutter.bufferedBytes(), 0u);
  }
}

TEST(FrameCutter, OneByteAtATime) {
  const Bytes bytes = wire();
  MuxFrameCutter cutter;
  std::vector<MuxFrame> out;
  // The view covers a loop variable that is gone after each pass, so the cutter has to copy the
  // bytes it holds back.
  for (const std::uint8_t b : bytes) ASSERT_FALSE(cutter.cut(ByteView(&b, 1), out));
  EXPECT_EQ(out, expected);
}

TEST(FrameCutter, TruncatedFrameWaits) {
  const Bytes one = frame(MuxFrameType::data, 7, pattern(100));
  MuxFrameCutter cutter;
  std::vector<MuxFrame> out;
  // The 50 bytes are the 8-byte header and 42 of the 100 payload bytes.
  ASSERT_FALSE(cutter.cut(ByteView(one).first(50), out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(cutter.bufferedBytes(), 50u);
}

struct BadCase {
  const char* name;
  Bytes bad;
  MuxFrameDecodeError error;
};

class FrameCutterError : public ::testing::TestWithParam<BadCase> {};

TEST_P(FrameCutterError, ComesAfterTheFramesBeforeIt) {
  const Bytes good = frame(MuxFrameType::data, 1, pattern(10));
  const Bytes bytes = concat({good, GetParam().bad, good});
  // Whole, and with the bad header split across two inputs.
  for (std::size_t split : {bytes.size(), good.size() + 1, good.size() + 5}) {
    MuxFrameCutter cutter;
    std::vector<MuxFrame> out;
    std::optional<MuxFrameDecodeError> error = cutter.cut(ByteView(bytes).first(split), out);
    if (!error && split < bytes.size()) error = cutter.cut(ByteView(bytes).subspan(split), out);
    ASSERT_TRUE(error) << split;
    EXPECT_EQ(*error, GetParam().error);
    ASSERT_EQ(out.size(), 1u) << "only the frame before the bad one";
    EXPECT_EQ(out[0].payload, pattern(10));
    EXPECT_EQ(cutter.bufferedBytes(), 0u) << "the rest is dropped";
  }
}

// The last argument turns each case's name into the test name, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cutter, FrameCutterError,
    ::testing::Values(BadCase{"Version2", {2, 3, 0, 0, 0, 1, 0, 0},
                              MuxFrameDecodeError::unsupportedVersion(2)},
                      BadCase{"Type9", {1, 9, 0, 0, 0, 1, 0, 0}, MuxFrameDecodeError::unknownType(9)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
