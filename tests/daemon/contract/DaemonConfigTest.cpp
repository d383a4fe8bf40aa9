#include "daemon/contract/DaemonConfig.h"

#include <gtest/gtest.h>

#include "daemon/contract/ControlMessage.h"

namespace velmora {
namespace {

struct DecodeCase {
  const char* name;
  const char* json;
  // Holds nullopt when decode must refuse the text.
  std::optional<DaemonConfig> expected;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay in the
// namespace of DecodeCase.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class CaptureRequestDecode : public testing::TestWithParam<DecodeCase> {};

TEST_P(CaptureRequestDecode, DecodesOrRefuses) {
  const auto got = decodeCaptureRequest(GetParam().json);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().json;
  if (got) {
    EXPECT_EQ(*got, *GetParam().expected);
  }
}

// No request cut short decodes: every proper prefix of a good one is refused.
TEST_P(CaptureRequestDecode, RefusesEveryTruncation) {
  if (!GetParam().expected) return;
  const std::string_view text = GetParam().json;
  for (size_t n = 0; n < text.size(); ++n) {
    EXPECT_FALSE(decodeCaptureRequest(text.substr(0, n)).has_value()) << text.substr(0, n);
  }
}

const DaemonConfig on{true, 1082, {}, true};

INSTANTIATE_TEST_SUITE_P(
    Requests, CaptureRequestDecode,
    testing::Values(
        DecodeCase{"Enable", R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"dns":true})",
                   on},
        DecodeCase{"Disable", R"({"enabled":false,"socksPort":1082,"scopedRoutes":[],"dns":false})",
                   DaemonConfig::disabled()},
        DecodeCase{"NoDnsKey", R"({"enabled":true,"socksPort":1082,"scopedRoutes":[]})",
                   DaemonConfig{true, 1082, {}, std::nullopt}},
        DecodeCase{"DnsNull", R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"dns":null})",
                   DaemonConfig{true, 1082, {}, std::nullopt}},
        DecodeCase{
            "ExtraKeysIgnored",
            R"({"enabled":true,"socksPort":9,"scopedRoutes":["10.0.0.0/8"],"dns":true,"x":[1]})",
            DaemonConfig{true, 9, {"10.0.0.0/8"}, true}},
        DecodeCase{"PortNotValidatedHere", R"({"enabled":true,"socksPort":-1,"scopedRoutes":[]})",
                   DaemonConfig{true, -1, {}, std::nullopt}},
        DecodeCase{"IntegralFloatPort", R"({"enabled":true,"socksPort":1082.0,"scopedRoutes":[]})",
                   DaemonConfig{true, 1082, {}, std::nullopt}},
        DecodeCase{"EnabledString", R"({"enabled":"true","socksPort":1082,"scopedRoutes":[]})",
                   std::nullopt},
        DecodeCase{"EnabledNumber", R"({"enabled":1,"socksPort":1082,"scopedRoutes":[]})",
                   std::nullopt},
        DecodeCase{"FractionalPort", R"({"enabled":true,"socksPort":1082.5,"scopedRoutes":[]})",
                   std::nullopt},
        DecodeCase{"PortTooBigForInt64",
                   R"({"enabled":true,"socksPort":18446744073709551615,"scopedRoutes":[]})",
                   std::nullopt},
        DecodeCase{"PortString", R"({"enabled":true,"socksPort":"1082","scopedRoutes":[]})",
                   std::nullopt},
        DecodeCase{"MissingEnabled", R"({"socksPort":1082,"scopedRoutes":[]})", std::nullopt},
        DecodeCase{"MissingPort", R"({"enabled":true,"scopedRoutes":[]})", std::nullopt},
        DecodeCase{"MissingRoutes", R"({"enabled":true,"socksPort":1082})", std::nullopt},
        DecodeCase{"RoutesNotArray", R"({"enabled":true,"socksPort":1082,"scopedRoutes":"x"})",
                   std::nullopt},
        DecodeCase{"RouteNotString", R"({"enabled":true,"socksPort":1082,"scopedRoutes":[8]})",
                   std::nullopt},
        DecodeCase{"DnsString", R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"dns":"y"})",
                   std::nullopt},
        DecodeCase{"ExtraKeyAtTheDepthLimit",
                   R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"x":[[[[[[[]]]]]]]})",
                   DaemonConfig{true, 1082, {}, std::nullopt}},
        DecodeCase{"ExtraKeyNestedPastTheLimit",
                   R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"x":[[[[[[[[]]]]]]]]})",
                   std::nullopt},
        DecodeCase{"NotAnObject", R"([true,1082,[]])", std::nullopt},
        DecodeCase{"NotJson", R"({"enabled":true,)", std::nullopt},
        DecodeCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct RouteCase {
  const char* text;
  bool valid;
};

void PrintTo(const RouteCase& c, std::ostream* os) {
  *os << c.text;
}

class ScopedRouteRule : public testing::TestWithParam<RouteCase> {};

TEST_P(ScopedRouteRule, AcceptsOnlyDottedIPv4Networks) {
  EXPECT_EQ(isIPv4Network(GetParam().text), GetParam().valid) << GetParam().text;
  // The first route is valid, so the verdict hangs on the second; a check that stopped after one
  // entry would fail the refused cases.
  DaemonConfig c{true, 1082, {"0.0.0.0/1", GetParam().text}, true};
  EXPECT_EQ(c.scopedRoutesValid(), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ScopedRouteRule,
    testing::Values(RouteCase{"10.0.0.0/8", true}, RouteCase{"0.0.0.0/0", true},
                    RouteCase{"255.255.255.255/32", true}, RouteCase{"10.1.2.3/8", true},
                    RouteCase{"10.0.0.0", false}, RouteCase{"10.0.0.0/33", false},
                    RouteCase{"10.0.0.256/8", false}, RouteCase{"-net", false},
                    RouteCase{"-10.0.0.0/8", false}, RouteCase{"10.0.0/8", false},
                    RouteCase{"10.0.0.0.0/8", false}, RouteCase{"10.0.0.0/", false},
                    RouteCase{"10.0.0.0/8 ", false}, RouteCase{" 10.0.0.0/8", false},
                    RouteCase{"10.0.0.0/+8", false}, RouteCase{"1000.0.0.0/8", false},
                    RouteCase{"10.0.0.0/008", false}, RouteCase{"a.b.c.d/8", false},
                    RouteCase{"", false}));

TEST(DaemonConfigTest, EmptyRoutesPassAndDnsNoneDiffersFromFalse) {
  const DaemonConfig none{true, 1082, {}, std::nullopt};
  DaemonConfig off = none;
  off.dns = false;
  EXPECT_TRUE(none.scopedRoutesValid());
  EXPECT_NE(none, off);
  EXPECT_FALSE(none.dnsOn());
}

// What the application sends, byte for byte, and that it reads back as sent.
TEST(CaptureRequestEncode, WritesTheFourKeysAndDnsOnlyWhenSet) {
  const struct {
    DaemonConfig config;
    const char* json;
  } cases[] = {
      {on, R"({"dns":true,"enabled":true,"scopedRoutes":[],"socksPort":1082})"},
      {DaemonConfig::disabled(),
       R"({"dns":false,"enabled":false,"scopedRoutes":[],"socksPort":1082})"},
      {DaemonConfig{true, -7, {"10.0.0.0/8", "x"}, std::nullopt},
       R"({"enabled":true,"scopedRoutes":["10.0.0.0/8","x"],"socksPort":-7})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeCaptureRequest(c.config), c.json);
    EXPECT_EQ(decodeCaptureRequest(c.json), c.config) << c.json;
  }
}

}  // namespace
}  // namespace velmora
