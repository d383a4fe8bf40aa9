// Verdicts and evidence texts of a probe round.
#include <gtest/gtest.h>

#include "app/health/StallEvidence.h"

namespace velmora {
namespace {

using R = MuxChannelProbeResult;

// Channel numbers start at 0 here but at 1 in the texts, so status(0, ...) appears as T1. The
// default of 0.012 s reads "12ms".
R status(std::int64_t ch, std::string line, double s = 0.012) {
  return {ch, R::Status{std::move(line)}, s};
}
// A channel that opened without sending a status line. It counts as answering whatever the SYN_ACK
// status was, and its text names that status.
R alive(std::int64_t ch, MuxSynAckStatus st = MuxSynAckStatus::ok, double s = 0.02) {
  return {ch, R::Alive{st}, s};
}
// The time is zero and doesn't appear in the text, which is just "T1 NOT-READY".
R notReady(std::int64_t ch) {
  return {ch, R::NotReady{}, 0.0};
}
// Counts as a channel that does not answer, but unlike notReady its text shows the time waited.
R timeout(std::int64_t ch, double s = 6.0) {
  return {ch, R::Timeout{}, s};
}
// The default lies between two milliseconds on purpose: 30.5 ms must be shown as "30ms", so the
// fraction is cut off.
R reset(std::int64_t ch, double s = 0.0305) {
  return {ch, R::Reset{}, s};
}

const ProbeOutcome okA = ProbeOutcome::ok(40);
const ProbeOutcome failA = ProbeOutcome::failed("dns-or-connect", "timeout", 10000);
const ProbeOutcome okB = ProbeOutcome::ok(55);
// The stage matters for the verdict: a reply code means that the local SOCKS listener did answer,
// so the trouble lies behind it and the channels decide.
const ProbeOutcome replyB =
    ProbeOutcome::failed("socks-reply", "0x05 refused: phone could not dial", 30);
// Failing at connect-local blames the listener itself. The verdict then doesn't look at the
// channels, even if they answer.
const ProbeOutcome localB = ProbeOutcome::failed("connect-local", "bad port", 0);
const ProbeOutcome okDNS = ProbeOutcome::ok(3);
const ProbeOutcome failDNS =
    ProbeOutcome::failed("dns-proxy", "no reply on 127.0.0.1:53/15353", 5000);

// The evidence is given in the order capture, SOCKS, DNS, channels. Empty braces mean that a probe
// was not run.
struct VerdictCase {
  const char* name;
  StallEvidence evidence;
  StallVerdict verdict;
  const char* summary;
};

// If the capture probe passed, the channels choose between healthy and degraded. If it failed, a
// missing SOCKS probe gives undetermined and a passing one leaves the choice to DNS. A SOCKS
// failure at the listener names the listener, and any other SOCKS failure here is sorted by how
// many channels answer: none, some or all.
TEST(StallEvidence, VerdictAndSummary) {
  using V = StallVerdict;
  using Channels = std::optional<std::vector<R>>;
  // An absent channel list and an empty one have to stay apart: the first prints "C n/a", the
  // second "C no channels". Both lead to the same verdict, so the text alone tells them apart.
  // With several status lines the phone part shows the first, which is "second" from T2 in the
  // case with three channels, because T1 sent none.
  const VerdictCase cases[] = {
      {"capture ok, no forwarder", {okA, {}, {}, {}}, V::healthy, "A ok 40ms | C n/a"},
      {"capture ok, empty channel list",
       {okA, {}, {}, Channels{std::vector<R>{}}},
       V::healthy,
       "A ok 40ms | C no channels"},
      {"capture ok, one channel silent",
       {okA, {}, {}, Channels{{status(0, "QX-PROBE 1.2"), timeout(1)}}},
       V::channelPoolDegraded,
       "A ok 40ms | C T1 ok 12ms, T2 TIMEOUT 6000ms | phone: QX-PROBE 1.2"},
      {"capture ok, every channel answers",
       {okA, {}, {}, Channels{{alive(0), status(1, "second"), status(2, "third")}}},
       V::healthy,
       "A ok 40ms | C T1 alive(synack=ok, no status line) 20ms, T2 ok 12ms, T3 ok 12ms | phone: "
       "second"},
      {"capture failed, SOCKS not run",
       {failA, {}, {}, {}},
       V::undetermined,
       "A FAIL dns-or-connect (timeout) 10000ms | C n/a"},
      {"SOCKS ok, DNS absent",
       {failA, okB, {}, {}},
       V::macCapturePath,
       "A FAIL dns-or-connect (timeout) 10000ms | B ok 55ms | C n/a"},
      {"SOCKS ok, DNS ok",
       {failA, okB, okDNS, {}},
       V::macCapturePath,
       "A FAIL dns-or-connect (timeout) 10000ms | B ok 55ms | DNS ok 3ms | C n/a"},
      {"SOCKS ok, DNS failed",
       {failA, okB, failDNS, {}},
       V::macDNSProxy,
       "A FAIL dns-or-connect (timeout) 10000ms | B ok 55ms | DNS FAIL dns-proxy (no reply on "
       "127.0.0.1:53/15353) 5000ms | C n/a"},
      {"SOCKS listener not accepting",
       {failA, localB, okDNS, Channels{{status(0, "x")}}},
       V::macSocksListener,
       "A FAIL dns-or-connect (timeout) 10000ms | B FAIL connect-local (bad port) 0ms | DNS ok 3ms "
       "| C T1 ok 12ms | phone: x"},
      {"no channel answers",
       {failA, replyB, okDNS, Channels{{notReady(0), notReady(1)}}},
       V::linkOrPhoneProcess,
       "A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x05 refused: phone could "
       "not dial) 30ms | DNS ok 3ms | C T1 NOT-READY, T2 NOT-READY"},
      {"every channel answers",
       {failA, replyB, okDNS, Channels{{alive(0), alive(1)}}},
       V::phoneCellularEgress,
       "A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x05 refused: phone could "
       "not dial) 30ms | DNS ok 3ms | C T1 alive(synack=ok, no status line) 20ms, T2 "
       "alive(synack=ok, no status line) 20ms"},
      {"some channels answer",
       {failA, replyB, okDNS, Channels{{alive(0), reset(1)}}},
       V::linkPartial,
       "A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x05 refused: phone could "
       "not dial) 30ms | DNS ok 3ms | C T1 alive(synack=ok, no status line) 20ms, T2 RESET 30ms"},
      {"no channel probe",
       {failA, replyB, okDNS, {}},
       V::beyondMacApp,
       "A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x05 refused: phone could "
       "not dial) 30ms | DNS ok 3ms | C n/a"},
      {"empty channel list",
       {failA, replyB, {}, Channels{std::vector<R>{}}},
       V::beyondMacApp,
       "A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x05 refused: phone could "
       "not dial) 30ms | C no channels"},
  };
  // Verdict and summary are both checked with the case name, since one piece of evidence feeds
  // both and either can break alone.
  for (const auto& c : cases) {
    EXPECT_EQ(c.evidence.verdict(), c.verdict) << c.name;
    EXPECT_EQ(c.evidence.summary(), c.summary) << c.name;
  }
}

// Seconds become whole milliseconds by cutting, not by rounding: 0.0079 s gives 7 where rounding
// would give 8, and 11.5009 s gives 11500. A refused or unreachable SYN_ACK still reads as alive,
// because the other end did reply.
TEST(StallEvidence, ChannelTexts) {
  EXPECT_EQ(summary(alive(0, MuxSynAckStatus::generalFailure, 0.0079)),
            "T1 alive(synack=generalFailure, no status line) 7ms");
  EXPECT_EQ(summary(alive(3, MuxSynAckStatus::connectionRefused, 1.0)),
            "T4 alive(synack=connectionRefused, no status line) 1000ms");
  EXPECT_EQ(summary(alive(1, MuxSynAckStatus::hostUnreachable, 0.5)),
            "T2 alive(synack=hostUnreachable, no status line) 500ms");
  EXPECT_EQ(summary(notReady(2)), "T3 NOT-READY");
  EXPECT_EQ(summary(timeout(0, 11.5009)), "T1 TIMEOUT 11500ms");
}

TEST(StallEvidence, PhoneLineIsCapped) {
  // The line is the peer's text: a long one is cut at a character boundary.
  const std::string line = "QX-PROBE " + std::string(200, 'x') + "\u00e9\u00e9\u00e9";
  // A healthy round with one channel and no SOCKS or DNS part, so the phone text is the last thing
  // in the summary and can be cut out from the marker to the end.
  StallEvidence e{okA, {}, {}, std::vector<R>{status(0, line)}};
  const std::string text = e.summary();
  const std::string marker = " | phone: ";
  const auto at = text.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string shown = text.substr(at + marker.size());
  // The cut falls among the one-byte x characters, so exactly maxPhoneLineBytes bytes remain. The
  // ellipsis comes on top, which makes the shown text a little longer than the cap.
  EXPECT_EQ(shown, line.substr(0, StallEvidence::maxPhoneLineBytes) + "\u2026");

  // The accented letter takes bytes 160 and 161 of the text. A cut after 160 bytes would split it,
  // so it goes as a whole and 159 bytes stay before the ellipsis.
  const std::string accented = std::string(159, 'a') + "\u00e9tail";
  EXPECT_EQ(capText(accented, 160), std::string(159, 'a') + "\u2026");
  // A text within the limit is returned unchanged and without an ellipsis.
  EXPECT_EQ(capText("short", 160), "short");
}

// Healthy and degraded are the two verdicts that do not count as a stall, since traffic still
// flows in both. Undetermined does count, because the capture probe has failed by then. The
// watchdog writes these texts into its log, so a change of wording here breaks the lines expected
// in its tests too.
TEST(StallVerdictText, EveryCase) {
  const struct {
    StallVerdict v;
    const char* text;
    bool stall;
  } cases[] = {
      {StallVerdict::healthy, "healthy", false},
      {StallVerdict::channelPoolDegraded,
       "DEGRADED \u2014 traffic flows but part of the mux channel pool does not answer", false},
      {StallVerdict::macDNSProxy,
       "MAC daemon DNS proxy \u2014 SOCKS path works, DNS queries get no answer", true},
      {StallVerdict::macCapturePath,
       "MAC capture path (utun/hev) \u2014 SOCKS path and DNS proxy work", true},
      {StallVerdict::macSocksListener, "MAC app \u2014 local SOCKS listener is not accepting",
       true},
      {StallVerdict::phoneCellularEgress,
       "IPHONE cellular egress \u2014 link and mux server answer, outbound dials fail", true},
      {StallVerdict::linkOrPhoneProcess, "LINK or IPHONE process \u2014 no mux channel answers",
       true},
      {StallVerdict::linkPartial,
       "LINK partial \u2014 some mux channels dead, flows pinned to them fail", true},
      {StallVerdict::beyondMacApp,
       "beyond the Mac app \u2014 SOCKS fails; this transport has no channel probe", true},
      {StallVerdict::undetermined, "undetermined \u2014 capture probe failed, SOCKS probe not run",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(c.v), c.text);
    EXPECT_EQ(isStall(c.v), c.stall) << c.text;
  }
}

}  // namespace
}  // namespace velmora
