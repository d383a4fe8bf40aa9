// The model's stall watchdog: the interval setting, the gate, the channel probe hop and the
// watchdog a connection starts, over the model harness (fake usbmuxd, test peer).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/health/StallWatchdogWiring.h"
#include "tests/connection/ModelHarness.h"
#include "tests/support/TempDir.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A settings file of the test's own, written as a user would.
struct Settings {
  // The temporary stream closes at the end of its statement, so the JSON is completely written
  // before UserDefaults is given the path. That order is also why defaults is a pointer filled in
  // the body.
  explicit Settings(const std::string& json) {
    std::ofstream(dir.file("defaults.json")) << json;
    defaults = std::make_unique<UserDefaults>(dir.file("defaults.json"));
  }
  const testsupport::TempDir dir;  // first, so that it outlives the defaults
  std::unique_ptr<UserDefaults> defaults;
};

TEST(StallWatchdogIntervalSetting, Table) {
  // Positive values below 5 are raised to 5, while zero and negative ones give no interval.
  // Strings count as numbers once outer blanks are removed, but "30s" is refused whole, as are inf
  // and nan. A stored null differs from nothing stored: only the latter gives the default of 15.
  const struct {
    const char* stored;  // the JSON value, or null for nothing stored
    std::optional<double> interval;
  } cases[] = {
      {nullptr, 15.0},
      {"2", 5.0},
      {"30", 30.0},
      {"4.9", 5.0},
      {"5", 5.0},
      {"\"30\"", 30.0},
      {"\" 7.5 \"", 7.5},
      {"\"2\"", 5.0},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"\"0\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"30s\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"inf\"", std::nullopt},
      {"\"nan\"", std::nullopt},
      {"true", std::nullopt},
      {"[30]", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    // The stored text is pasted in as raw JSON, so 30 and "30" reach the settings as a number and
    // a string. A null pointer leaves the key out altogether.
    Settings settings(c.stored ? std::string("{\"StallWatchdogInterval\": ") + c.stored + "}"
                               : std::string("{}"));
    EXPECT_EQ(stallWatchdogInterval(*settings.defaults), c.interval)
        << (c.stored ? c.stored : "nothing");
  }
}

struct GateAnswer {
  bool allowed;
  std::string context;
};

// Takes the gate from the model on the main queue, then calls it from the test's thread. The
// answer has to come back on the main queue, which the callback checks, and the promise carries it
// over to the test.
GateAnswer askGate(modeltest::ModelHarness& h) {
  std::promise<GateAnswer> answer;
  StallWatchdog::Gate gate;
  h.run([&](AppModel& m) { gate = stallWatchdogGate(m); });
  gate([&](bool allowed, std::string context) {
    EXPECT_TRUE(h.main->isCurrent());
    answer.set_value({allowed, std::move(context)});
  });
  auto future = answer.get_future();
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

// Walks one model through four states: idle, channel ready without capture, full capture, and
// disconnected. Probing is allowed in the third alone, so a ready channel by itself is not enough.
TEST(StallWatchdogGate, AllowsProbingOnlyWithFullCapture) {
  modeltest::ModelHarness h;
  auto idle = askGate(h);
  EXPECT_FALSE(idle.allowed);
  EXPECT_EQ(idle.context, "transport=usbMux daemon up=false dns=false flows=0");

  // The channel is ready, but the daemon has not reported full capture yet.
  h.daemon->upFollowsCapture = false;
  ASSERT_TRUE(h.connectUp());
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.transportReady(); }));
  auto noCapture = askGate(h);
  EXPECT_FALSE(noCapture.allowed);
  EXPECT_EQ(noCapture.context, "transport=usbMux daemon up=false dns=false flows=0");

  // The daemon's state is switched by hand, with the connection left as it was. The changed answer
  // therefore comes from the daemon's report, and the context shows up and dns turning true.
  h.daemon->up = true;
  auto up = askGate(h);
  EXPECT_TRUE(up.allowed);
  EXPECT_EQ(up.context, "transport=usbMux daemon up=true dns=true flows=0");

  h.run([](AppModel& m) { m.disconnect(); });
  EXPECT_FALSE(askGate(h).allowed);
}

TEST(StallWatchdogChannelProbe, GoesThroughTheModelsForwarder) {
  modeltest::ModelHarness h;
  // Fetches a new probe from the model for each call, on the main queue, so the second call does
  // not depend on what the first one found. The outer optional tells "no forwarder" (nullopt)
  // apart from a list of results.
  const auto probe = [&] {
    StallWatchdog::ChannelProbe channelProbe;
    h.run([&](AppModel& m) { channelProbe = stallWatchdogChannelProbe(m); });
    std::promise<std::optional<std::vector<MuxChannelProbeResult>>> done;
    channelProbe(3.0, [&](auto results) { done.set_value(std::move(results)); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  };
  EXPECT_EQ(probe(), std::nullopt);  // no forwarder before a connection
  ASSERT_TRUE(h.connectUp());
  const auto results = probe();
  ASSERT_TRUE(results);
  // One connection to the test peer gives one channel, hence one result, and its status text is
  // the peer's own.
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(
      (*results)[0].outcome,
      MuxChannelProbeResult::Outcome{MuxChannelProbeResult::Status{"QX-PROBE velmora-test-peer"}});
}

// A connection with the watchdog the model builds, its probes scripted, its queue on the
// harness's manual clock.
struct WatchdogConnection {
  explicit WatchdogConnection(const std::string& settingsJSON) : settings(settingsJSON) {}

  // The callbacks keep this object's address and the wiring a bare pointer to its settings, so the
  // object must outlive the harness. The tests declare it first, which makes it the last to be
  // destroyed.
  modeltest::HarnessOptions options() {
    StallWatchdogWiring wiring;
    wiring.defaults = settings.defaults.get();
    wiring.log = [this](const std::string& line) { lines.add(line); };
    wiring.clock = clock;
    wiring.onStallBegin = [this] { lines.add("stall hook"); };
    // Replaces the capture probe and leaves the channel probe as the factory sets it up. The
    // answer is posted to the queue, so the completion runs after this call has returned; its 40
    // reappears in the log as "A ok 40ms".
    wiring.dependencies.probes.capture = [this](const std::shared_ptr<SerialQueue>& q, double,
                                                StallWatchdog::ProbeCompletion done) {
      ++captures;
      q->async([done] { done(ProbeOutcome::ok(40)); });
    };
    modeltest::HarnessOptions o;
    o.makeStallWatchdog = makeStallWatchdogFactory(wiring);
    return o;
  }

  Settings settings;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  modeltest::Journal lines;
  // Atomic because the probe raises it on the watchdog's side while the test reads it from its own
  // thread.
  std::atomic<int> captures{0};
};

TEST(StallWatchdogWiring, ShortIntervalIsRaisedToFiveSeconds) {
  WatchdogConnection c("{\"StallWatchdogInterval\": 2}");
  modeltest::ModelHarness h(c.options());
  ASSERT_TRUE(h.connectUp());
  // The setting says 2, but the line has to report the interval in use, 5s.
  ASSERT_TRUE(c.lines.waitFor(
      "[Watchdog] started: interval=5s probe=http://network-test.debian.org/hotspot-detect.html "
      "socks=127.0.0.1:1082"));
  EXPECT_TRUE(h.read([](AppModel& m) { return AppModelSteps::hasStallWatchdog(m); }));
  // The two steps add up to 5000 ms, exactly the raised interval, so the first round falls due
  // without any real waiting.
  c.clock->advance(4999ms);
  c.clock->advance(1ms);
  // The first round: the gate allows it, the real channel probe reaches the test peer.
  const std::string head = "[Watchdog] ok | A ok 40ms | C T1 ok ";
  // The time the channel probe took stands between head and tail and differs from run to run, so
  // the line is matched by its two ends.
  const std::string tail =
      " | phone: QX-PROBE velmora-test-peer | transport=usbMux daemon up=true dns=true flows=0";
  std::string round;
  // The channel probe runs in real time, which the manual clock does not cover, so the test polls
  // for the line.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& line : c.lines.entries()) {
          if (line.starts_with(head)) round = line;
        }
        return !round.empty();
      },
      10s));
  EXPECT_TRUE(round.ends_with(tail)) << round;
  // One capture probe for the whole five seconds: a single round has run.
  EXPECT_EQ(c.captures.load(), 1);
  h.run([](AppModel& m) { m.disconnect(); });
  // Disconnecting has to take the watchdog away with the connection that started it.
  EXPECT_FALSE(h.read([](AppModel& m) { return AppModelSteps::hasStallWatchdog(m); }));
}

TEST(StallWatchdogWiring, DisabledValuesStartNoWatchdog) {
  // Zero, a negative number and a word that is no number all mean "no interval", and the log line
  // reads "=0" for each, whatever was stored.
  for (const char* stored : {"0", "-1", "\"off\""}) {
    WatchdogConnection c(std::string("{\"StallWatchdogInterval\": ") + stored + "}");
    modeltest::ModelHarness h(c.options());
    ASSERT_TRUE(h.connectUp()) << stored;
    ASSERT_TRUE(c.lines.waitFor("[Watchdog] disabled (StallWatchdogInterval=0)")) << stored;
    // The wait above proves that the line came at least once; the count adds that it was not
    // repeated.
    EXPECT_EQ(c.lines.count("[Watchdog] disabled (StallWatchdogInterval=0)"), 1u) << stored;
    EXPECT_FALSE(h.read([](AppModel& m) { return AppModelSteps::hasStallWatchdog(m); }));
  }
}

}  // namespace
}  // namespace velmora
