// The lossy decoder of texts from outside (the phone's probe lines, the tools' output).
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace velmora {
namespace {

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

void PrintTo(const LossyCase& c, std::ostream* os) {
  *os << c.name;
}

class Utf8Lossy : public ::testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8::decodeLossy(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    ::testing::Values(
        LossyCase{"Ascii", "OK", "OK"}, LossyCase{"TwoByte", "\xC3\xA9", "\xC3\xA9"},
        LossyCase{"FourByte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        LossyCase{"LoneContinuation", "A\x80z", "A\xEF\xBF\xBDz"},
        LossyCase{"TruncatedSequence", "A\xE2\x82", "A\xEF\xBF\xBD"},
        LossyCase{"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        LossyCase{"Surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        LossyCase{"BrokenThenAscii", "\xE2z", "\xEF\xBF\xBDz"},
        // A cut sequence ends at the next lead byte, which starts afresh.
        LossyCase{"CutThenWhole", "\xF0\x9F\x98\xE2\x82\xAC", "\xEF\xBF\xBD\xE2\x82\xAC"},
        LossyCase{"PastTheLastCodePoint", "\xF4\x90\x80\x80",
                  "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
