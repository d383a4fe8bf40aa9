/*
 * Checks how mux frames are cut out of a byte stream and how they are built. Decoding ends in one
 * of three ways: more bytes are needed, a frame comes out with its consumed length, or an error is
 * returned. The table fixes which one each input gives, and the back-to-back test walks a joined
 * run of frames by consumed length, as a stream reader would. Further cases cover the size limit,
 * the window field and the printed errors.
 */
#include <gtest/gtest.h>

#include "MuxTestSupport.h"
#include "app/mux/MuxFrame.h"

using namespace velmora;
using namespace muxtest;

namespace {

// needMore counts as success: the result is ok but the optional inside it is empty. Only a bad
// version or type gives error in this table.
enum class Outcome { needMore, frame, error };

struct DecodeCase {
  const char* name;
  Bytes input;
  Outcome outcome;
  MuxFrame frame{};
  std::size_t consumed = 0;
  // Required in error rows, where the test dereferences it unchecked.
  std::optional<MuxFrameDecodeError> error{};
};

std::vector<DecodeCase> decodeCases() {
  // Version 1, type 3, stream 7 in four bytes, then payload length 10 in two. The nine-byte
  // payload stops one short of that length, and the ten-byte one completes it at 8 + 10 = 18
  // consumed.
  const Bytes header10 = hex("01 03 00 00 00 07 00 0A");
  Bytes nine = header10, ten = header10;
  nine.insert(nine.end(), 9, 0x55);
  ten.insert(ten.end(), 10, 0x55);
  // The two CheckedBeforePayload rows announce FF FF, or 65535 payload bytes, and supply none. A
  // decoder that waited for the payload before judging the header would answer needMore instead of
  // the error. In TrailingBytesNotConsumed the length 00 04 gives 8 + 4 = 12, leaving 01 02 for
  // the next frame.
  return {
      {"Empty", {}, Outcome::needMore},
      {"SevenBytes", hex("01 03 00 00 00 01 00"), Outcome::needMore},
      {"EightBytesEmptyPayload", hex("01 05 00 00 00 09 00 00"), Outcome::frame,
       MuxFrame{MuxFrameType::fin, 9, {}}, 8},
      {"VersionCheckedBeforePayload",
       hex("02 03 00 00 00 01 FF FF"),
       Outcome::error,
       {},
       0,
       MuxFrameDecodeError::unsupportedVersion(2)},
      {"VersionZero",
       hex("00 01 00 00 00 01 00 00"),
       Outcome::error,
       {},
       0,
       MuxFrameDecodeError::unsupportedVersion(0)},
      {"TypeZero",
       hex("01 00 00 00 00 01 00 00"),
       Outcome::error,
       {},
       0,
       MuxFrameDecodeError::unknownType(0)},
      {"TypeSeven",
       hex("01 07 00 00 00 01 00 00"),
       Outcome::error,
       {},
       0,
       MuxFrameDecodeError::unknownType(7)},
      {"TypeCheckedBeforePayload",
       hex("01 FF 00 00 00 01 FF FF"),
       Outcome::error,
       {},
       0,
       MuxFrameDecodeError::unknownType(255)},
      {"PayloadOneShort", nine, Outcome::needMore},
      {"PayloadComplete", ten, Outcome::frame, MuxFrame{MuxFrameType::data, 7, Bytes(10, 0x55)},
       18},
      {"BigEndianStreamID", hex("01 06 DE AD BE EF 00 00"), Outcome::frame,
       MuxFrame{MuxFrameType::rst, 0xDEADBEEF, {}}, 8},
      {"TrailingBytesNotConsumed", hex("01 04 00 00 00 03 00 04 00 00 00 07 01 02"), Outcome::frame,
       MuxFrame{MuxFrameType::windowUpdate, 3, hex("00 00 00 07")}, 12},
  };
}

class FrameDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecode, Vector) {
  const auto& c = GetParam();
  const Bytes before = c.input;
  auto r = MuxFrame::decode(c.input);
  EXPECT_EQ(c.input, before) << "decode must not change its input";
  switch (c.outcome) {
    case Outcome::needMore:
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->has_value());
      break;
    case Outcome::error:
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
      break;
    case Outcome::frame:
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(r->has_value());
      EXPECT_EQ((*r)->frame, c.frame);
      EXPECT_EQ((*r)->consumed, c.consumed);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, FrameDecode, ::testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameEncode, WorkedSynExample) {
  // The syn payload is the 8-byte endpoint block followed by a four-byte window, hence the length
  // 00 0C in the expected header.
  Bytes payload = v4(1, 2, 3, 4, 443).encode();
  appendBE32(payload, 0x400000);
  EXPECT_EQ(MuxFrame::encode(MuxFrameType::syn, 1, payload),
            hex("01 01 00 00 00 01 00 0C 00 01 01 02 03 04 01 BB 00 40 00 00"));
}

TEST(FrameEncode, LargestPayloadRoundTrips) {
  Bytes payload(MuxFrame::maxPayloadBytes);
  // Neighbouring bytes differ, so a payload shifted by one position would not compare equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const MuxFrame f{MuxFrameType::data, 0x01020304, payload};
  const Bytes wire = f.encode();
  // 65535 payload bytes plus the 8-byte header.
  ASSERT_EQ(wire.size(), 65543u);
  EXPECT_EQ(wire[6], 0xFF);
  EXPECT_EQ(wire[7], 0xFF);
  auto r = MuxFrame::decode(wire);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->frame, f);
  EXPECT_EQ((*r)->consumed, wire.size());
}

TEST(FrameEncodeDeathTest, OversizedPayloadIsRefused) {
  // Cut to the two-byte length field, 65536 would read as 0, so encode has to stop the process
  // rather than write the frame.
  EXPECT_DEATH(MuxFrame::encode(MuxFrameType::data, 1, Bytes(65536)), "exceeds");
}

// Every prefix of a run of frames decodes to nothing until the frame is whole, and the
// frames come out one after the other at their consumed offsets.
TEST(FrameDecode, BackToBackAtEveryPrefix) {
  // The sizes differ on purpose of coverage: 300 needs both length bytes (01 2C), and the fin has
  // no payload at all.
  const std::vector<MuxFrame> frames = {
      {MuxFrameType::syn, 1, v4(10, 0, 0, 1, 80).encode()},
      {MuxFrameType::data, 1, Bytes(300, 0x11)},
      {MuxFrameType::fin, 1, {}},
      {MuxFrameType::data, 3, Bytes(1, 0x22)},
  };
  Bytes wire;
  for (const auto& f : frames) {
    const Bytes e = f.encode();
    wire.insert(wire.end(), e.begin(), e.end());
  }
  std::size_t start = 0;
  for (const auto& expected : frames) {
    const std::size_t size = expected.payload.size() + MuxFrame::headerBytes;
    for (std::size_t len = 0; len < size; ++len) {
      // Lengths below 8 split the header and longer ones split the payload; neither may be
      // reported as an error.
      auto r = MuxFrame::decode(ByteView(wire).subspan(start, len));
      ASSERT_TRUE(r.ok());
      ASSERT_FALSE(r->has_value()) << "prefix " << len << " of frame at " << start;
    }
    auto r = MuxFrame::decode(ByteView(wire).subspan(start));
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ((*r)->frame, expected);
    // Moving by the reported length means a wrong value misplaces the next frame. The four frames
    // take 16 + 308 + 8 + 9 = 341 bytes.
    start += (*r)->consumed;
  }
  EXPECT_EQ(start, wire.size());
}

struct WindowCase {
  const char* name;
  Bytes payload;
  std::size_t offset;
  std::uint32_t window;
};

class FrameWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FrameWindow, Read) {
  EXPECT_EQ(MuxFrame::readWindow(GetParam().payload, GetParam().offset), GetParam().window);
}

// The window is four big-endian bytes at the offset, and 262144 is the fallback when fewer than
// four remain or the value is zero. From offset 1, 00 01 00 00 reads as 65536, while 00 01 00 is a
// byte short and falls back. An offset beyond the end falls back too.
INSTANTIATE_TEST_SUITE_P(
    Vectors, FrameWindow,
    ::testing::Values(WindowCase{"StatusOnly", hex("00"), 1, 262144},
                      WindowCase{"ZeroWindow", hex("00 00 00 00 00"), 1, 262144},
                      WindowCase{"SixtyFourKiB", hex("00 00 01 00 00"), 1, 65536},
                      WindowCase{"ThreeBytes", hex("00 00 01 00"), 1, 262144},
                      WindowCase{"TrailingIgnored", hex("00 00 00 00 10 FF FF"), 1, 16},
                      WindowCase{"OffsetPastEnd", hex("00"), 5, 262144},
                      WindowCase{"Largest", hex("00 FF FF FF FF"), 1, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecodeError, PrintedForm) {
  EXPECT_EQ(MuxFrameDecodeError::unsupportedVersion(2).description(), "unsupportedVersion(2)");
  EXPECT_EQ(MuxFrameDecodeError::unknownType(7).description(), "unknownType(7)");
}

}  // namespace
