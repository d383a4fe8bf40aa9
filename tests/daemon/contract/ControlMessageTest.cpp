/*
 * Pins down the JSON messages of the control socket in both directions: what decodeControlRequest
 * accepts on the daemon's side, what decodeControlReply makes of an answer on the client's side,
 * and the exact text encodeControlMessage writes. Case tables drive most of the tests; bodies that
 * decode are also cut at every length to show that no part of a message is taken for a whole one.
 * The encode tests feed the expected text back through the decoders, so writer and reader cannot
 * drift apart unnoticed.
 */
#include "daemon/contract/ControlMessage.h"

#include <limits>

#include <gtest/gtest.h>

#include "daemon/contract/ControlFrame.h"

namespace velmora {
namespace {

// The same config as a value and as text; change both together, since the Apply cases decode one
// and expect the other.
const DaemonConfig on{true, 1082, {}, true};
const char* const onJson = R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"dns":true})";
// Fits only an unsigned 64-bit id, so it tests ids beyond what an int64_t can hold.
constexpr uint64_t largestId = std::numeric_limits<uint64_t>::max();

// `levels` arrays inside one another.
std::string nested(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Every proper prefix of `text`: no message cut short may be read as one.
std::vector<std::string> truncations(const std::string& text) {
  // Starts at the empty string and stops one character short of the whole. The bodies cut here are
  // objects whose last character is the closing brace, so each prefix is incomplete JSON.
  std::vector<std::string> out;
  for (size_t n = 0; n < text.size(); ++n) out.push_back(text.substr(0, n));
  return out;
}

// ---- requests, as the daemon reads them ----

struct RequestCase {
  const char* name;
  std::string body;
  // There are two ways to fail: no request at all, or an ApplyRequest whose config is none, which
  // keeps the id so that a refusal can still name it.
  std::optional<ControlRequest> expected;  // none: malformed, the connection is closed
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlRequestDecode : public testing::TestWithParam<RequestCase> {};

TEST_P(ControlRequestDecode, ReadsOrRefusesAsMalformed) {
  const auto got = decodeControlRequest(GetParam().body);
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().body;
  if (got) {
    EXPECT_EQ(*got, *GetParam().expected) << encodeControlMessage(*got);
  }
}

TEST_P(ControlRequestDecode, RefusesEveryTruncation) {
  if (!GetParam().expected) return;
  for (const auto& cut : truncations(GetParam().body)) {
    EXPECT_FALSE(decodeControlRequest(cut).has_value()) << cut;
  }
}

// Both parts are spliced in as raw text, so a case can pass a config of the wrong type or an id
// past int64_t.
std::string apply(const std::string& config, const char* id = "3") {
  return std::string(R"({"id":)") + id + R"(,"method":"apply","config":)" + config + "}";
}

// The depth limit is 8 and counts the whole message. In the config cases the message and its
// config take two levels, so nested(6) ends at 8 and nested(7) at 9; the latter is malformed
// rather than a refused config. Ids must be integers: 18446744073709551615 is the largest uint64_t
// and is kept, while one more no longer fits, is parsed as a floating-point number and is refused
// just like 1.0.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequestDecode,
    testing::Values(
        RequestCase{"Status", R"({"id":1,"method":"status"})", StatusRequest{1}},
        RequestCase{"StatusWithKeysItDoesNotKnow",
                    R"({"method":"status","id":2,"pad":"x","config":{}})", StatusRequest{2}},
        RequestCase{"Apply", apply(onJson), ApplyRequest{3, on}},
        // The config is part of the request, not of the frame: it is refused, not malformed.
        RequestCase{"ApplyConfigNotAnObject", apply(R"("not an object")"),
                    ApplyRequest{3, std::nullopt}},
        RequestCase{"ApplyConfigMissingAKey", apply(R"({"enabled":true})"),
                    ApplyRequest{3, std::nullopt}},
        RequestCase{"ApplyConfigEnabledString",
                    apply(R"({"enabled":"true","socksPort":1082,"scopedRoutes":[]})"),
                    ApplyRequest{3, std::nullopt}},
        RequestCase{"ApplyConfigNull", apply("null"), ApplyRequest{3, std::nullopt}},
        RequestCase{"ApplyWithoutConfig", R"({"id":3,"method":"apply"})",
                    ApplyRequest{3, std::nullopt}},
        RequestCase{"NegativeId", apply(onJson, "-5"), ApplyRequest{-5, on}},
        RequestCase{"IdPastInt64IsKeptToBeEchoed", apply(onJson, "18446744073709551615"),
                    ApplyRequest{largestId, on}},
        // The message is depth 1; an ignored key may nest 7 more, not 8.
        RequestCase{"AtTheDepthLimit", R"({"id":1,"method":"status","pad":)" + nested(7) + "}",
                    StatusRequest{1}},
        RequestCase{
            "ConfigAtTheDepthLimit",
            apply(R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"x":)" + nested(6) + "}"),
            ApplyRequest{3, DaemonConfig{true, 1082, {}, std::nullopt}}},
        RequestCase{"BracketsInAStringAreText",
                    R"({"id":1,"method":"status","s":"\"[[[[[[[[[[[[\\"})", StatusRequest{1}},
        RequestCase{"OnePastTheDepthLimit", R"({"id":1,"method":"status","pad":)" + nested(8) + "}",
                    std::nullopt},
        RequestCase{
            "ConfigOnePastTheDepthLimit",
            apply(R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"x":)" + nested(7) + "}"),
            std::nullopt},
        RequestCase{"ThirtyThousandDeep",
                    R"({"id":1,"method":"status","pad":)" + nested(30000) + "}", std::nullopt},
        RequestCase{"NotJson", R"({"id":1,)", std::nullopt}, RequestCase{"Empty", "", std::nullopt},
        RequestCase{"TrailingText", R"({"id":1,"method":"status"}x)", std::nullopt},
        RequestCase{"NotAnObject", R"([1,"status"])", std::nullopt},
        RequestCase{"NoId", R"({"method":"status"})", std::nullopt},
        RequestCase{"IdString", R"({"id":"1","method":"status"})", std::nullopt},
        RequestCase{"IdWithAFraction", R"({"id":1.0,"method":"status"})", std::nullopt},
        RequestCase{"IdPastUint64", R"({"id":18446744073709551616,"method":"status"})",
                    std::nullopt},
        RequestCase{"IdNull", R"({"id":null,"method":"status"})", std::nullopt},
        RequestCase{"NoMethod", R"({"id":1})", std::nullopt},
        RequestCase{"MethodNotAString", R"({"id":1,"method":1})", std::nullopt},
        RequestCase{"UnknownMethod", R"({"id":1,"method":"shutdown"})", std::nullopt},
        RequestCase{"MethodInAnotherCase", R"({"id":1,"method":"Status"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- replies, as the client reads them ----

// A client whose request 5 waits, by `asked`, or none waits.
WaitingMethod waitingFive(std::optional<ControlMethod> asked) {
  // Captures `asked` by value, because the returned function outlives this call.
  return [asked](int64_t id) { return id == 5 ? asked : std::nullopt; };
}

// Positional, in the order of the struct's fields, and equal to the text below; a field inserted
// in the middle would shift the later values.
const DaemonStatus upStatus{true, "up", "", "utun3", 1082, {}, true, true, 4242};
const char* const upStatusJson =
    R"({"up":true,"phase":"up","error":"","utun":"utun3","socksPort":1082,)"
    R"("scopedRoutes":[],"fullCapture":true,"dns":true,"pid":4242})";

struct ReplyCase {
  const char* name;
  std::string body;
  std::optional<ControlMethod> asked;    // of the waiting request 5; none: nothing waits
  std::optional<ControlReply> expected;  // none: skipped
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlReplyDecode : public testing::TestWithParam<ReplyCase> {};

TEST_P(ControlReplyDecode, ReadsTheAnswerToTheWaitingRequest) {
  // A reply does not say what it answers, so the decoder asks the given function which method
  // waits under the id. A body with id 5 and accepted true is thus an AcceptedReply when apply was
  // asked, a StatusReply with no status when status was asked, and skipped when nothing waits.
  const auto got = decodeControlReply(GetParam().body, waitingFive(GetParam().asked));
  ASSERT_EQ(got.has_value(), GetParam().expected.has_value()) << GetParam().body;
  if (got) {
    EXPECT_EQ(*got, *GetParam().expected) << encodeControlMessage(*got);
  }
}

TEST_P(ControlReplyDecode, SkipsEveryTruncation) {
  if (!GetParam().expected) return;
  // A cut reply whose id is already readable must not count either; otherwise the waiting request
  // would be answered from half a message.
  for (const auto& cut : truncations(GetParam().body)) {
    EXPECT_FALSE(decodeControlReply(cut, waitingFive(GetParam().asked)).has_value()) << cut;
  }
}

std::string statusReply(const std::string& status) {
  return R"({"id":5,"status":)" + status + "}";
}

// For a status request a bad value costs only its own key: a routes list with one number in it
// becomes empty as a whole, and a pid of 2147483648, one past INT32_MAX, becomes the default. A
// port written 1090.0 still reads as 1090.
constexpr auto askedStatus = ControlMethod::status;
// For an apply request only the JSON value true means accepted; a string, the number 1 or a
// missing key all read as refused.
constexpr auto askedApply = ControlMethod::apply;

// 18446744073709551621 is 2^64 + 5: cut down to 64 bits it would be 5 and wrongly match the
// waiting request, so it has to be skipped. The `extra` key nests deeper than the 8 levels a
// request may have, which shows that replies are read without that limit.
INSTANTIATE_TEST_SUITE_P(
    Replies, ControlReplyDecode,
    testing::Values(
        ReplyCase{"Status", statusReply(upStatusJson), askedStatus, StatusReply{5, upStatus}},
        ReplyCase{"StatusWithKeysItDoesNotKnow",
                  R"({"id":5,"extra":[[[[[[[[[[1]]]]]]]]]],"status":{"up":true,"later":{}}})",
                  askedStatus, StatusReply{5, DaemonStatus{.up = true}}},
        ReplyCase{
            "StatusWithScopedRoutes",
            statusReply(R"({"scopedRoutes":["10.0.0.0/8","10.1.0.0/16"],"socksPort":1090.0})"),
            askedStatus,
            StatusReply{
                5, DaemonStatus{.socksPort = 1090, .scopedRoutes = {"10.0.0.0/8", "10.1.0.0/16"}}}},
        // Each key of the wrong JSON type takes its default.
        ReplyCase{"StatusOfWrongTypes",
                  statusReply(R"({"up":"true","phase":3,"error":false,"utun":7,)"
                              R"("socksPort":"1082","scopedRoutes":"x","fullCapture":1,)"
                              R"("dns":null,"pid":1.5})"),
                  askedStatus, StatusReply{5, DaemonStatus{}}},
        ReplyCase{"StatusRoutesWithANumber", statusReply(R"({"scopedRoutes":["10.0.0.0/8",1]})"),
                  askedStatus, StatusReply{5, DaemonStatus{}}},
        ReplyCase{"StatusPidPastInt32", statusReply(R"({"pid":2147483648})"), askedStatus,
                  StatusReply{5, DaemonStatus{}}},
        ReplyCase{"StatusEmptyObject", statusReply("{}"), askedStatus,
                  StatusReply{5, DaemonStatus{}}},
        // The daemon's "no status", and all that is no object, read as none.
        ReplyCase{"StatusNull", statusReply("null"), askedStatus, StatusReply{5, std::nullopt}},
        ReplyCase{"StatusArray", statusReply("[1]"), askedStatus, StatusReply{5, std::nullopt}},
        ReplyCase{"StatusString", statusReply(R"("garbage")"), askedStatus,
                  StatusReply{5, std::nullopt}},
        ReplyCase{"StatusMissing", R"({"id":5})", askedStatus, StatusReply{5, std::nullopt}},
        ReplyCase{"AcceptedAnswerToAStatusRequest", R"({"id":5,"accepted":true})", askedStatus,
                  StatusReply{5, std::nullopt}},
        ReplyCase{"Accepted", R"({"id":5,"accepted":true})", askedApply, AcceptedReply{5, true}},
        ReplyCase{"Refused", R"({"accepted":false,"id":5})", askedApply, AcceptedReply{5, false}},
        ReplyCase{"AcceptedString", R"({"id":5,"accepted":"true"})", askedApply,
                  AcceptedReply{5, false}},
        ReplyCase{"AcceptedNumber", R"({"id":5,"accepted":1})", askedApply,
                  AcceptedReply{5, false}},
        ReplyCase{"AcceptedMissing", R"({"id":5})", askedApply, AcceptedReply{5, false}},
        ReplyCase{"StatusAnswerToAnApplyRequest", statusReply(upStatusJson), askedApply,
                  AcceptedReply{5, false}},
        ReplyCase{"NothingWaits", R"({"id":5,"accepted":true})", std::nullopt, std::nullopt},
        ReplyCase{"AnotherId", R"({"id":6,"accepted":true})", askedApply, std::nullopt},
        ReplyCase{"NegativeId", R"({"id":-5,"accepted":true})", askedApply, std::nullopt},
        ReplyCase{"IdPastInt64", R"({"id":18446744073709551621,"accepted":true})", askedApply,
                  std::nullopt},
        ReplyCase{"IdString", R"({"id":"5","accepted":true})", askedApply, std::nullopt},
        ReplyCase{"IdWithAFraction", R"({"id":5.0,"accepted":true})", askedApply, std::nullopt},
        ReplyCase{"NoId", R"({"accepted":true})", askedApply, std::nullopt},
        ReplyCase{"NotAnObject", "[5,true]", askedApply, std::nullopt},
        ReplyCase{"NotJson", R"({"id": 5, "status": nope)", askedStatus, std::nullopt},
        ReplyCase{"Empty", "", askedStatus, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what each side writes ----

struct RequestEncodeCase {
  const char* name;
  ControlRequest request;
  // Compared character for character. nlohmann::json keeps object keys sorted, so they stand here
  // in alphabetical order, not in the order the struct has them.
  const char* json;
};

void PrintTo(const RequestEncodeCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlRequestEncode : public testing::TestWithParam<RequestEncodeCase> {};

TEST_P(ControlRequestEncode, WritesTheRequestAndReadsItBack) {
  EXPECT_EQ(encodeControlMessage(GetParam().request), GetParam().json);
  // The NoConfig case shows both halves: a missing config is written as null, and null reads back
  // as none.
  EXPECT_EQ(decodeControlRequest(GetParam().json), GetParam().request);
}

// The CaptureOff case fixes what DaemonConfig::disabled() sends: port 1082 and no routes, with dns
// written as false rather than left out.
INSTANTIATE_TEST_SUITE_P(
    Requests, ControlRequestEncode,
    testing::Values(
        RequestEncodeCase{"Status", StatusRequest{7}, R"({"id":7,"method":"status"})"},
        RequestEncodeCase{
            "CaptureOn", ApplyRequest{8, on},
            R"({"config":{"dns":true,"enabled":true,"scopedRoutes":[],"socksPort":1082},)"
            R"("id":8,"method":"apply"})"},
        RequestEncodeCase{
            "CaptureOff", ApplyRequest{9, DaemonConfig::disabled()},
            R"({"config":{"dns":false,"enabled":false,"scopedRoutes":[],"socksPort":1082},)"
            R"("id":9,"method":"apply"})"},
        RequestEncodeCase{"NoConfig", ApplyRequest{10, std::nullopt},
                          R"({"config":null,"id":10,"method":"apply"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyEncodeCase {
  const char* name;
  ControlReply reply;
  std::string json;
};

void PrintTo(const ReplyEncodeCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlReplyEncode : public testing::TestWithParam<ReplyEncodeCase> {};

TEST_P(ControlReplyEncode, WritesTheReplyAndTheClientReadsItBack) {
  const ControlReply& reply = GetParam().reply;
  EXPECT_EQ(encodeControlMessage(reply), GetParam().json);
  // The decoder needs the method that was asked, so it is derived from the reply: apply for an
  // AcceptedReply, status otherwise.
  const ControlMethod method =
      std::holds_alternative<AcceptedReply>(reply) ? ControlMethod::apply : ControlMethod::status;
  // Says that a request waits whatever the id, so ids such as 8, -1 and 3 are all read.
  const auto read =
      decodeControlReply(GetParam().json, [method](int64_t) { return std::optional(method); });
  // idOf tells whether the id is held as an int64_t. largestId is not: it is written out
  // unchanged, yet the client skips the reply although the function above accepts whatever id it
  // is given.
  if (std::holds_alternative<int64_t>(idOf(reply))) {
    EXPECT_EQ(read, reply);
  } else {
    EXPECT_FALSE(read.has_value()) << "the client's numbers never pass INT64_MAX";
  }
}

// Fields the Idle case does not name take their defaults and still appear in the text, so a reader
// finds all nine keys in either state.
INSTANTIATE_TEST_SUITE_P(
    Replies, ControlReplyEncode,
    testing::Values(
        ReplyEncodeCase{"Accepted", AcceptedReply{8, true}, R"({"accepted":true,"id":8})"},
        ReplyEncodeCase{"Refused", AcceptedReply{-1, false}, R"({"accepted":false,"id":-1})"},
        ReplyEncodeCase{"TheIdAsItCame", AcceptedReply{largestId, true},
                        R"({"accepted":true,"id":18446744073709551615})"},
        ReplyEncodeCase{"NoStatus", StatusReply{3, std::nullopt}, R"({"id":3,"status":null})"},
        // Exactly the nine keys, each of its JSON type.
        ReplyEncodeCase{
            "Up",
            StatusReply{
                4, DaemonStatus{true, "up", "", "utun3", 1090, {"10.0.0.0/8"}, false, true, 4242}},
            R"({"id":4,"status":{"dns":true,"error":"","fullCapture":false,"phase":"up",)"
            R"("pid":4242,"scopedRoutes":["10.0.0.0/8"],"socksPort":1090,"up":true,)"
            R"("utun":"utun3"}})"},
        ReplyEncodeCase{
            "Idle", StatusReply{5, DaemonStatus{.phase = "idle", .pid = 1}},
            R"({"id":5,"status":{"dns":false,"error":"","fullCapture":false,"phase":"idle",)"
            R"("pid":1,"scopedRoutes":[],"socksPort":0,"up":false,"utun":""}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure's text or an interface name that is not UTF-8 still goes out, with
// replacement characters: the status is never lost to one bad byte.
TEST(ControlReplyEncode, TextThatIsNotUtf8IsReplacedNotLost) {
  // 0xff cannot occur in UTF-8, and nlohmann::json's dump() throws on such a byte by default, so
  // the encoder has to ask for replacement for this reply to exist at all.
  const std::string json =
      encodeControlMessage(StatusReply{1, DaemonStatus{.error = "bad \xff byte", .pid = 1}});
  // The replacement character U+FFFD is the three bytes ef bf bd. They stand in an ordinary
  // literal between the raw ones, as raw strings do not process escapes.
  EXPECT_NE(json.find(R"("error":"bad )"
                      "\xef\xbf\xbd"
                      R"( byte")"),
            std::string::npos)
      << json;
  const auto read =
      decodeControlReply(json, [](int64_t) { return std::optional(ControlMethod::status); });
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<StatusReply>(*read).status->error, "bad \xef\xbf\xbd byte");
}

}  // namespace
}  // namespace velmora
