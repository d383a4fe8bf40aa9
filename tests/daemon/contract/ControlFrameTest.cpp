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

TEST(ControlJson, RefusesDeepTextAndWhatIsNotJson) {
  const std::string atLimit =
      std::string(maxControlJsonDepth, '[') + std::string(maxControlJsonDepth, ']');
  EXPECT_TRUE(parseControlJson(atLimit).has_value());
  EXPECT_FALSE(parseControlJson("[" + atLimit + "]").has_value());
  EXPECT_FALSE(parseControlJson(std::string(30000, '[') + std::string(30000, ']')).has_value());
  EXPECT_FALSE(parseControlJson(R"({"id":1,)").has_value());
  EXPECT_EQ(parseControlJson(R"({"id":1,"s":"[[[[[[[[[[[["})"),
            nlohmann::json({{"id", 1}, {"s", "[[[[[[[[[[[["}}));
}

}  // namespace
}  // namespace velmora
