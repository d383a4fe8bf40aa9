/*
 * Checks two guards on control messages: the scan that bounds how deep a JSON text nests, which
 * works on the raw text, and the four-byte length header in front of each message body.
 */
#include "daemon/contract/ControlFrame.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct DepthCase {
  const char* name;
  const char* json;
  size_t maxDepth;
  bool within;
};

void PrintTo(const DepthCase& c, std::ostream* os) {
  *os << c.name;
}

class JsonNesting : public testing::TestWithParam<DepthCase> {};

TEST_P(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  EXPECT_EQ(jsonNestsWithin(GetParam().json, GetParam().maxDepth), GetParam().within)
      << GetParam().json;
}

// In ClosersFirst the four closers must not take the depth below zero, so the three openers reach
// 3, past the limit of 2. In UnclosedString the quote never ends, so the four brackets after it
// are text and the depth stays 2.
INSTANTIATE_TEST_SUITE_P(
    Texts, JsonNesting,
    testing::Values(DepthCase{"Scalar", "12", 0, true},
                    DepthCase{"StringOfBrackets", R"("[[{{")", 0, true},
                    DepthCase{"ObjectAtTheLimit", R"({"a":{"b":[]}})", 3, true},
                    DepthCase{"ObjectPast", R"({"a":{"b":[{}]}})", 3, false},
                    DepthCase{"SiblingsDoNotAdd", "[[],[],{},[[]]]", 3, true},
                    DepthCase{"EscapedQuoteKeepsTheString", R"(["\"[[[["])", 1, true},
                    DepthCase{"EscapedBackslashEndsIt", R"(["\\",[[]]])", 2, false},
                    DepthCase{"BracketsInKeys", R"({"[[[":{"{{{":1}})", 2, true},
                    // The parser refuses these; the scan must not let closers hide depth.
                    DepthCase{"ClosersFirst", "]]]][[[", 2, false},
                    DepthCase{"UnclosedString", R"([["[[[[)", 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlFrame, CarriesItsBodyLengthBigEndianWithinBounds) {
  const std::string body(300, 'x');
  const std::string frame = encodeControlFrame(body);
  ASSERT_EQ(frame.size(), 304u);
  // 300 is 0x012c, so the header bytes are 0, 0, 1 and 44. The explicit length 4 is needed because
  // the literal begins with a NUL.
  EXPECT_EQ(frame.substr(0, 4), std::string("\x00\x00\x01\x2c", 4));
  EXPECT_EQ(frame.substr(4), body);
  // Lengths 1 and 65536 pass; 0 and 65537, just outside, give none.
  const struct {
    std::string header;
    std::optional<uint32_t> length;
  } cases[] = {
      {std::string("\x00\x00\x00\x00", 4), std::nullopt},
      {std::string("\x00\x00\x00\x01", 4), 1},
      {std::string("\x00\x01\x00\x00", 4), maxControlFrameBytes},
      {std::string("\x00\x01\x00\x01", 4), std::nullopt},
      {std::string("\xff\xff\xff\xff", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(controlFrameLength(reinterpret_cast<const uint8_t*>(c.header.data())), c.length);
  }
}

}  // namespace
}  // namespace velmora
