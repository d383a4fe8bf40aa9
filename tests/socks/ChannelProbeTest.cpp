// The channel probe: one probe stream per conduit, its outcome from what the phone does, the
// timeout, and results ordered by channel.
#include <future>

#include "tests/socks/ForwarderHarness.h"

namespace velmora::sockstest {
namespace {

SOCKSTEST_CASES_BY_NAME()

using Outcome = MuxChannelProbeResult::Outcome;

// What the phone does on the probe stream, in the order given, each at its time (seconds
// from the probe's start, on the manual clock).
struct PhoneAct {
  // Acts must be listed in ascending time: the feeding loop stops at the first one that is not yet
  // due, so an earlier time placed after a later one would be held up behind it.
  double at;
  enum Kind { synAck, refuse, data, reset } kind;
  std::string bytes;
};

// `acts` is the phone's script and may be empty for a silent phone. `expectedElapsed` is in
// seconds of the manual clock, and `probeResetsStream` says whether exactly one RST or none must
// leave the conduit.
struct ProbeCase {
  const char* name;
  double timeout;
  std::vector<PhoneAct> acts;
  Outcome expected;
  double expectedElapsed;
  bool probeResetsStream;
};

class ChannelProbe : public ::testing::TestWithParam<ProbeCase> {};

// Plays the phone's script against a single conduit in 5 ms steps of the manual clock until the
// probe reports, then checks the outcome, its time and the frames the probe sent. The forwarder is
// never started, as probing needs no listening port.
TEST_P(ChannelProbe, Outcome) {
  const auto& c = GetParam();
  ForwarderHarness h(1, false);
  std::promise<std::vector<MuxChannelProbeResult>> done;
  h.forwarder->probeChannels(std::chrono::duration<double>(c.timeout),
                             [&](auto results) { done.set_value(std::move(results)); });
  auto future = done.get_future();
  h.forwarder->queue()->sync([] {});  // every probe stream opened and polled once
  auto syn = h.conduits[0]->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->payload[1], 1);  // IPv4 198.18.0.1:49002
  // The address is followed by the port, high byte first: 0xBF6A is 191 * 256 + 106 = 49002.
  EXPECT_EQ(Bytes(syn->payload.begin() + 2, syn->payload.begin() + 8),
            (Bytes{198, 18, 0, 1, 0xBF, 0x6A}));
  const std::uint32_t id = syn->streamID;
  double now = 0;
  std::size_t next = 0;
  // The zero wait only polls. The limit of one second past the timeout ends the loop for a probe
  // that never reports, so the test fails at the assertion below instead of spinning.
  while (future.wait_for(0s) != std::future_status::ready && now < c.timeout + 1) {
    // `now` is a sum of many 0.005 steps and may land a hair under a time such as 0.1; the small
    // slack keeps that act from slipping to the next step, which would put the elapsed time 5 ms
    // off.
    while (next < c.acts.size() && c.acts[next].at <= now + 1e-9) {
      const PhoneAct& act = c.acts[next++];
      switch (act.kind) {
        case PhoneAct::synAck:
          h.conduits[0]->feed(muxtest::synAckOk(id));
          break;
        case PhoneAct::refuse:
          h.conduits[0]->feed(muxtest::synAck(id, 2, std::nullopt));
          break;
        case PhoneAct::data:
          h.conduits[0]->feed(muxtest::frame(MuxFrameType::data, id, text(act.bytes)));
          break;
        case PhoneAct::reset:
          h.conduits[0]->feed(muxtest::rst(id));
          break;
      }
    }
    // What the phone did is judged before the clock moves on.
    h.settle();
    // Total and step are equal, so the clock moves exactly once and `now` stays level with it.
    h.advance(5ms, 5ms);
    now += 0.005;
  }
  ASSERT_EQ(future.wait_for(1s), std::future_status::ready);
  const auto results = future.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].channel, 0);
  EXPECT_EQ(describe(results[0].outcome), describe(c.expected));
  EXPECT_NEAR(results[0].elapsed, c.expectedElapsed, 1e-6);
  // A reset may still be queued when the result arrives; settling lets it be recorded before the
  // frames are counted.
  h.settle();
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::rst), c.probeResetsStream ? 1u : 0u);
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::data), 0u) << "the probe never sends data";
}

// With SYN-ACK at 0 and no full line, the probe reports Alive at 1.5 s, or at its own timeout if
// that is sooner: 3.0 gives 1.5 and 1.0 gives 1.0. A status is the text up to the first line feed,
// joined across chunks, so "more" is dropped and "QX-PROBE" plus " late" make one line. A reset
// counts as Alive once the SYN-ACK was seen and as Reset before that. The probe sends RST where it
// ends the stream itself, not where the phone refused or reset it.
INSTANTIATE_TEST_SUITE_P(
    Socks, ChannelProbe,
    ::testing::Values(ProbeCase{"StatusLine",
                                3.0,
                                {{0, PhoneAct::synAck, ""},
                                 {0, PhoneAct::data, "QX-PROBE ok v2\nmore\n"}},
                                MuxChannelProbeResult::Status{"QX-PROBE ok v2"},
                                0.0,
                                true},
                      ProbeCase{"LineFeedInALaterChunk",
                                3.0,
                                {{0, PhoneAct::synAck, ""},
                                 {0, PhoneAct::data, "QX-PROBE"},
                                 {0.1, PhoneAct::data, " late\n"}},
                                MuxChannelProbeResult::Status{"QX-PROBE late"},
                                0.1,
                                true},
                      ProbeCase{"DataWithoutLineFeed",
                                3.0,
                                {{0, PhoneAct::synAck, ""}, {0, PhoneAct::data, "no newline"}},
                                MuxChannelProbeResult::Alive{MuxSynAckStatus::ok},
                                1.5,
                                true},
                      ProbeCase{"HostUnreachable",
                                3.0,
                                {{0.2, PhoneAct::refuse, ""}},
                                MuxChannelProbeResult::Alive{MuxSynAckStatus::hostUnreachable},
                                0.2,
                                false},
                      ProbeCase{"ResetBeforeSynAck",
                                3.0,
                                {{0.2, PhoneAct::reset, ""}},
                                MuxChannelProbeResult::Reset{},
                                0.2,
                                false},
                      ProbeCase{"ResetAfterSeenOpen",
                                3.0,
                                {{0, PhoneAct::synAck, ""}, {0.5, PhoneAct::reset, ""}},
                                MuxChannelProbeResult::Alive{MuxSynAckStatus::ok},
                                0.5,
                                false},
                      ProbeCase{"NoAnswer", 3.0, {}, MuxChannelProbeResult::Timeout{}, 3.0, true},
                      ProbeCase{"TimeoutShorterThanOpenLimit",
                                1.0,
                                {{0, PhoneAct::synAck, ""}},
                                MuxChannelProbeResult::Alive{MuxSynAckStatus::ok},
                                1.0,
                                true}),
    caseName);

// A conduit that is not ready still takes its place in the results, so the index into them matches
// the channel number. The clock is never advanced here, which is why the elapsed times can be
// compared with exactly 0.0.
TEST(ChannelProbeRun, OneResultPerConduitInChannelOrder) {
  ForwarderHarness h(3, false);
  h.conduits[1]->ready = false;
  std::promise<std::vector<MuxChannelProbeResult>> done;
  h.forwarder->probeChannels(std::chrono::seconds(3),
                             [&](auto results) { done.set_value(std::move(results)); });
  auto future = done.get_future();
  h.forwarder->queue()->sync([] {});  // every probe stream opened and polled once
  // Conduit 1 is left out because it opens no stream; waiting for its SYN would only run into the
  // time limit.
  for (std::size_t i : {0u, 2u}) {
    auto syn = h.conduits[i]->waitForFrame(MuxFrameType::syn);
    ASSERT_TRUE(syn);
    h.conduits[i]->feed(concat({muxtest::synAckOk(syn->streamID),
                                muxtest::frame(MuxFrameType::data, syn->streamID,
                                               text("QX-PROBE " + std::to_string(i) + "\n"))}));
  }
  h.settle();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const auto results = future.get();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0],
            (MuxChannelProbeResult{0, MuxChannelProbeResult::Status{"QX-PROBE 0"}, 0.0}));
  EXPECT_EQ(results[1], (MuxChannelProbeResult{1, MuxChannelProbeResult::NotReady{}, 0.0}));
  EXPECT_EQ(results[2],
            (MuxChannelProbeResult{2, MuxChannelProbeResult::Status{"QX-PROBE 2"}, 0.0}));
}

// The forwarder goes away (a reconnect replaces it) while its probe request still waits
// behind other work on its queue: the caller must still hear back, with no results.
TEST(ChannelProbeRun, ForwarderGoneBeforeTheProbeRanCompletesEmpty) {
  auto forwarder = MuxForwarder::create({FakeConduit::create()}, nullptr);
  auto queue = forwarder->queue();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Occupies the serial queue until `release` is set, so the probe request posted next cannot
  // begin.
  queue->async([released] { released.wait(); });
  std::promise<std::vector<MuxChannelProbeResult>> done;
  forwarder->probeChannels(std::chrono::seconds(3),
                           [&](auto results) { done.set_value(std::move(results)); });
  // Must come before the release: the other way round, the probe could run while the forwarder
  // still exists and report a result for the conduit.
  forwarder.reset();
  release.set_value();
  // Taking the future this late loses nothing, since the promise keeps a value that was set
  // earlier.
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get().empty());
}

}  // namespace
}  // namespace velmora::sockstest
