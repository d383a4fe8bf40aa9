// The stall watchdog under a manual clock with scripted probes, gate and channel probe.
#include <gtest/gtest.h>

#include <mutex>

#include "app/health/StallWatchdog.h"
#include "app/mux/MuxForwarder.h"
#include "platform/Clock.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using R = MuxChannelProbeResult;
using Channels = std::optional<std::vector<R>>;

const ProbeOutcome okCapture = ProbeOutcome::ok(40);
const ProbeOutcome failedCapture = ProbeOutcome::failed("dns-or-connect", "timeout", 10000);
// A failure at socks-reply, so the verdict of a broken round is left to the channel probe.
const ProbeOutcome refusedSOCKS =
    ProbeOutcome::failed("socks-reply", "0x06 ttl expired: no SYN_ACK from phone", 13000);

// One channel with a status line. This is the answer that teaches the watchdog that the phone
// supports the liveness probe, after which it waits 6 seconds instead of 11.5.
Channels statusLine() {
  return std::vector<R>{{0, R::Status{"QX-PROBE test"}, 0.012}};
}
// The channel opens but sends no status line. It counts as alive for the verdict, yet tells the
// watchdog that the phone doesn't answer the liveness probe.
Channels silentOpen() {
  return std::vector<R>{{0, R::Alive{MuxSynAckStatus::ok}, 1.5}};
}
// The channel gives no answer at all, which together with failing capture and SOCKS leads to the
// "LINK or IPHONE process" verdict.
Channels dead() {
  return std::vector<R>{{0, R::Timeout{}, 6.0}};
}

// What the world answers; the test changes it between rounds.
struct Script {
  ProbeOutcome capture = okCapture;
  ProbeOutcome socks = ProbeOutcome::ok(55);
  ProbeOutcome dns = ProbeOutcome::ok(3);
  Channels channels = statusLine();
  bool allowed = true;
  std::string context;
  bool holdGate = false;  // keep the gate's reply for the test to give

  // The link is gone: nothing through capture or SOCKS, no channel answers.
  void breakLink() {
    // DNS is left at ok, so failing rounds still print "DNS ok 3ms".
    capture = failedCapture;
    socks = refusedSOCKS;
    channels = dead();
  }
};

// Runs the real watchdog on a queue driven by a manual clock, with probes, gate and channel probe
// answering from script. Tests change script, move the clock, and then look at the log and the
// call counters. Nothing waits for real time, so a limit can be checked one millisecond before and
// right at its edge.
class Watchdog : public ::testing::Test {
 protected:
  // Call once per test, before start. The script is read when a probe or the gate is called, not
  // here, so later changes to it take effect in the next round.
  void make(StallWatchdog::Config config = defaultConfig()) {
    config.onStallBegin = [this] { ++stallBegins; };
    StallWatchdog::Dependencies deps;
    deps.notifications = &center;
    // Builds one probe from the script field it answers with and the counter it raises. The
    // counter is a member of the fixture, so the reference stays valid after this function
    // returns.
    auto probe = [this](ProbeOutcome Script::*field, int& calls) {
      return [this, field, &calls](const std::shared_ptr<SerialQueue>& q, double,
                                   StallWatchdog::ProbeCompletion done) {
        ++calls;
        // The answer is copied when the probe starts and delivered through the queue. A change to
        // script after that doesn't touch a round already under way, and the completion never runs
        // inside the call that started the probe.
        q->async([outcome = script.*field, done] { done(outcome); });
      };
    };
    deps.probes.capture = probe(&Script::capture, captureCalls);
    deps.probes.socks = probe(&Script::socks, socksCalls);
    deps.probes.dns = probe(&Script::dns, dnsCalls);
    watchdog = StallWatchdog::create(
        config, queue,
        [this](const std::string& line) {
          std::lock_guard lock(mutex);
          log.push_back(line);
        },
        [this](std::function<void(bool, std::string)> reply) {
          ++gateCalls;
          // Normally the reply is given inside the call itself. When held, it is kept so that a
          // test can put a stop between the gate's question and its answer.
          if (script.holdGate) {
            heldGate = std::move(reply);
          } else {
            reply(script.allowed, script.context);
          }
        },
        [this](double timeout, StallWatchdog::ChannelReply reply) {
          // Records the wait the watchdog asked for. The list shows both which timeout was chosen
          // and, by its length, whether a round probed the channels at all.
          channelTimeouts.push_back(timeout);
          reply(script.channels);
        },
        deps);
  }

  static StallWatchdog::Config defaultConfig() {
    StallWatchdog::Config c;
    c.socksPort = 1082;
    c.host = *CaptivePortalHost::make("probe.example");
    c.path = "/hotspot-detect.html";
    return c;
  }

  // Lets every hop between the scripted pieces and the watchdog's queue run.
  void settle() {
    // One empty sync waits for the blocks queued so far, but those may queue others. Repeating it
    // drains a chain of that kind; a longer chain would need more passes.
    for (int i = 0; i < 12; ++i) queue->sync([] {});
  }
  // Moves the time first and then lets the due work run. A timer armed during that work starts
  // from the new time, so tests step one interval per round rather than jump over several at once.
  void advance(std::chrono::milliseconds d) {
    clock->advance(d);
    settle();
  }
  void start() {
    watchdog->start();
    settle();
  }
  void stop() {
    watchdog->stop();
    settle();
  }

  // Empties the log as it reads it, so each check sees just the lines written since the last call.
  // A call whose result is ignored throws away lines the test doesn't care about.
  std::vector<std::string> takeLog() {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  }

  // Declared before the queue, whose initializer needs it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue =
      SerialQueue::create(StallWatchdog::queueLabel, SerialQueue::Kind::dedicated, clock);
  // The watchdog gets a plain pointer to this object. It is declared before the watchdog, so the
  // fixture lets go of the watchdog first when it is destroyed.
  NotificationCenter center;
  Script script;
  std::shared_ptr<StallWatchdog> watchdog;
  std::mutex mutex;
  std::vector<std::string> log;
  int gateCalls = 0, captureCalls = 0, socksCalls = 0, dnsCalls = 0, stallBegins = 0;
  std::vector<double> channelTimeouts;
  std::function<void(bool, std::string)> heldGate;
};

// With the capture probe passing, SOCKS and DNS are not run, so neither has a part in the text.
const std::string healthyText = "A ok 40ms | C T1 ok 12ms | phone: QX-PROBE test";

// Starting logs the settings but probes nothing for 15 seconds. After that the gate is asked in
// each round, while an unchanged healthy state is written once in 300 seconds.
TEST_F(Watchdog, FirstRoundAfterOneIntervalThenHeartbeatEveryFiveMinutes) {
  make();
  start();
  EXPECT_EQ(takeLog(), std::vector<std::string>{
                           "started: interval=15s probe=http://probe.example/hotspot-detect.html "
                           "socks=127.0.0.1:1082"});
  advance(14999ms);
  EXPECT_EQ(gateCalls, 0);
  advance(1ms);
  EXPECT_EQ(gateCalls, 1);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"ok | " + healthyText});
  EXPECT_EQ(channelTimeouts, std::vector<double>{11.5});  // undecided until a status line
  // Unchanged health is quiet until 300 s after the last line.
  for (int round = 2; round <= 20; ++round) advance(15s);
  EXPECT_EQ(gateCalls, 20);
  EXPECT_TRUE(takeLog().empty());
  // The first round brought a status line, so the later ones use the shorter wait.
  EXPECT_EQ(channelTimeouts.back(), 6.0);
  advance(15s);  // 300 s after the first line
  EXPECT_EQ(takeLog(), std::vector<std::string>{"ok | " + healthyText});
  // A change between healthy and degraded is logged at once, each way.
  script.channels = std::vector<R>{{0, R::Status{"QX-PROBE test"}, 0.012}, {1, R::Timeout{}, 6.0}};
  advance(15s);
  const auto degraded = takeLog();
  ASSERT_EQ(degraded.size(), 1u);
  EXPECT_TRUE(degraded[0].starts_with(
      "DEGRADED \u2014 traffic flows but part of the mux channel pool does not answer | A ok 40ms"))
      << degraded[0];
  // A degraded pool is logged but opens no stall. The state is read on the watchdog's own queue,
  // where it is also changed.
  EXPECT_FALSE(watchdog->queue()->sync([&] { return watchdog->stallOpen(); }));
  script.channels = statusLine();
  advance(15s);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"ok | " + healthyText});
}

// A failed flow may start a round early, but not too soon after the last one began: 2 s is refused
// and 4 s is accepted. Such a round logs its trigger even though health is unchanged and no
// heartbeat is due.
TEST_F(Watchdog, NotificationsStartARoundOnlyWhenAllowed) {
  make();
  start();
  advance(15s);  // round 1 begins at 15 s
  takeLog();
  advance(2s);
  center.post(MuxForwarder::flowOpenFailedNotification, "open-pending");
  settle();
  EXPECT_EQ(gateCalls, 1);  // 2 s after the last round began: dropped
  advance(2s);
  center.post(MuxForwarder::flowOpenFailedNotification, "open-pending");
  settle();
  EXPECT_EQ(gateCalls, 2);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"ok (trigger=open-pending) | " + healthyText});
  advance(4s);
  // A notification without a text is logged under the default trigger name "open-failed".
  center.post(MuxForwarder::flowOpenFailedNotification, "");
  settle();
  EXPECT_EQ(gateCalls, 3);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"ok (trigger=open-failed) | " + healthyText});
  // The timer still runs on its own cadence: 15 s after the last round ended.
  advance(14s);
  EXPECT_EQ(gateCalls, 3);
  advance(1s);
  EXPECT_EQ(gateCalls, 4);
}

// The stall begins at 15 s and is probed again every 3 s: +3 s, +6 s, and the end at +9 s after
// three failing rounds. The begin line and the onStallBegin callback come once, even when the
// verdict changes in between.
TEST_F(Watchdog, StallOpensRepeatsEveryThreeSecondsAndCloses) {
  make();
  start();
  takeLog();
  script.breakLink();
  advance(15s);
  const std::string failing =
      "A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x06 ttl expired: no SYN_ACK "
      "from phone) 13000ms | DNS ok 3ms | C T1 TIMEOUT 6000ms";
  const std::string link = "LINK or IPHONE process \u2014 no mux channel answers";
  EXPECT_EQ(takeLog(), (std::vector<std::string>{"STALL begin (trigger=timer)",
                                                 "STALL +0s verdict=" + link + " | " + failing}));
  EXPECT_EQ(stallBegins, 1);
  // A failed capture probe is what brings the SOCKS and DNS probes into a round.
  EXPECT_EQ(socksCalls, 1);
  EXPECT_EQ(dnsCalls, 1);
  advance(2999ms);
  EXPECT_EQ(gateCalls, 1);
  advance(1ms);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"STALL +3s verdict=" + link + " | " + failing});
  // Notifications do not start rounds during a stall.
  center.post(MuxForwarder::flowOpenFailedNotification, "open-failed");
  settle();
  EXPECT_EQ(gateCalls, 2);
  // The phone's process answers again but its dials fail.
  script.channels = statusLine();
  advance(3s);
  EXPECT_EQ(
      takeLog(),
      std::vector<std::string>{
          "STALL +6s verdict=IPHONE cellular egress \u2014 link and mux server answer, "
          "outbound dials fail | A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply "
          "(0x06 ttl expired: no SYN_ACK from phone) 13000ms | DNS ok 3ms | C T1 ok 12ms | "
          "phone: QX-PROBE test"});
  script.capture = okCapture;
  advance(3s);
  EXPECT_EQ(takeLog(),
            std::vector<std::string>{
                "STALL end after 9s (3 failing round(s), last verdict: IPHONE cellular egress "
                "\u2014 link and mux server answer, outbound dials fail) | " +
                healthyText});
  EXPECT_EQ(stallBegins, 1);
  // Back to the interval, and the stall end counts as the last heartbeat.
  advance(14s);
  EXPECT_EQ(gateCalls, 4);
  advance(1s);
  EXPECT_EQ(gateCalls, 5);
  // The line that closed the stall restarts the 300 s of the heartbeat, so a healthy round 15 s
  // later has nothing to say.
  EXPECT_TRUE(takeLog().empty());
}

// A phone that sends no status line would cost the long wait in each healthy round. The watchdog
// notes this once in the log and then leaves the channels alone until the capture probe fails.
TEST_F(Watchdog, PhoneWithoutStatusLineIsProbedOnlyDuringFailures) {
  make();
  script.channels = silentOpen();
  start();
  takeLog();
  advance(15s);
  EXPECT_EQ(takeLog(),
            (std::vector<std::string>{
                "phone does not answer the liveness probe (older iOS build): channels are probed "
                "only during failures, with an 11.5s wait",
                "ok | A ok 40ms | C T1 alive(synack=ok, no status line) 1500ms"}));
  // The value can also be undecided, and an undecided one would not equal false. The check
  // therefore shows that the first round settled it.
  EXPECT_EQ(watchdog->queue()->sync([&] { return watchdog->phoneAnswersProbe(); }), false);
  advance(15s);
  EXPECT_EQ(channelTimeouts, std::vector<double>{11.5});  // healthy round: no channel probe
  const auto quiet = takeLog();
  EXPECT_TRUE(quiet.empty());
  script.capture = failedCapture;
  script.socks = refusedSOCKS;
  advance(15s);
  EXPECT_EQ(channelTimeouts, (std::vector<double>{11.5, 11.5}));
  const auto stall = takeLog();
  ASSERT_EQ(stall.size(), 2u);
  EXPECT_EQ(stall[1],
            "STALL +0s verdict=IPHONE cellular egress \u2014 link and mux server answer, outbound "
            "dials fail | A FAIL dns-or-connect (timeout) 10000ms | B FAIL socks-reply (0x06 ttl "
            "expired: no SYN_ACK from phone) 13000ms | DNS ok 3ms | C T1 alive(synack=ok, no "
            "status line) 1500ms");
  // A later status line in a failing round teaches that the phone does answer.
  script.channels = statusLine();
  advance(3s);
  EXPECT_EQ(watchdog->queue()->sync([&] { return watchdog->phoneAnswersProbe(); }), true);
  // The round that learns of the status line had already asked with the long wait. The next one
  // uses 6 s and probes the channels even though it is healthy again.
  EXPECT_EQ(channelTimeouts.back(), 11.5);
  script.capture = okCapture;
  advance(3s);
  EXPECT_EQ(channelTimeouts.back(), 6.0);
}

// Port 0 can't be connected to, so the watchdog makes the connect-local failure itself and the
// SOCKS probe is never called. The DNS and channel probes still run, and the gate's context text
// is put at the end of the line.
TEST_F(Watchdog, BadSOCKSPortNamesTheListenerWithoutProbing) {
  auto config = defaultConfig();
  config.socksPort = 0;
  make(config);
  script.capture = failedCapture;
  script.context = "transport=usbMux daemon up=true dns=true flows=0";
  start();
  takeLog();
  advance(15s);
  EXPECT_EQ(socksCalls, 0);
  const auto lines = takeLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "STALL +0s verdict=MAC app \u2014 local SOCKS listener is not accepting | A FAIL "
            "dns-or-connect (timeout) 10000ms | B FAIL connect-local (bad port) 0ms | DNS ok 3ms | "
            "C T1 ok 12ms | phone: QX-PROBE test | transport=usbMux daemon up=true dns=true "
            "flows=0");
}

// A refusal by the gate means that nothing may be judged now. No probe runs, and an open stall is
// dropped without an end line, because nothing showed that traffic works again.
TEST_F(Watchdog, RefusedGateProbesNothingAndEndsAStallSilently) {
  make();
  script.capture = failedCapture;
  script.socks = refusedSOCKS;
  start();
  takeLog();
  advance(15s);
  EXPECT_EQ(takeLog().size(), 2u);
  script.allowed = false;
  advance(3s);
  EXPECT_EQ(gateCalls, 2);
  EXPECT_EQ(captureCalls, 1);
  EXPECT_TRUE(takeLog().empty());
  EXPECT_FALSE(watchdog->queue()->sync([&] { return watchdog->stallOpen(); }));
  // No stall: the next gate comes one interval later.
  advance(14s);
  EXPECT_EQ(gateCalls, 2);
  advance(1s);
  EXPECT_EQ(gateCalls, 3);
}

// The stall began at 15 s and the gate is asked for the third time at 21 s, where its reply is
// held. The stop therefore reports 6 s and the last known verdict.
TEST_F(Watchdog, StopDuringAStallLetsARoundPastItsGateFinish) {
  make();
  script.breakLink();
  start();
  takeLog();
  advance(15s);
  takeLog();
  // The next round is past its gate when the stop comes: it still logs, then nothing more.
  advance(3s);
  takeLog();
  advance(2s);
  script.holdGate = true;
  advance(1s);
  ASSERT_TRUE(heldGate);
  stop();
  EXPECT_EQ(takeLog(), std::vector<std::string>{
                           "stopped during a stall (6s in, last verdict: LINK or IPHONE process "
                           "\u2014 no mux channel answers)"});
  heldGate(true, "");  // the gate says yes, but the watchdog has stopped: no probes
  // A reply that arrives after the stop must be ignored: the capture count stays at 2 from the two
  // finished rounds, and the gate is not asked again in the following minute.
  settle();
  EXPECT_EQ(captureCalls, 2);
  EXPECT_TRUE(takeLog().empty());
  advance(60s);
  EXPECT_EQ(gateCalls, 3);
}

// Here the gate has already agreed when the stop comes, so the round is allowed to finish and
// write its lines. It must not arm another timer, though.
TEST_F(Watchdog, StopAfterTheGateStillLogsTheRoundAndSchedulesNothing) {
  make();
  start();
  takeLog();
  script.breakLink();
  script.holdGate = true;
  advance(15s);
  ASSERT_TRUE(heldGate);
  // The stop comes right behind the gate's reply, before any probe has answered.
  queue->async([&] {
    heldGate(true, "");
    watchdog->stop();
  });
  settle();
  const auto lines = takeLog();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "STALL begin (trigger=timer)");
  EXPECT_TRUE(lines[1].starts_with("STALL +0s verdict=LINK or IPHONE process")) << lines[1];
  advance(60s);
  EXPECT_EQ(gateCalls, 1);
  // Checks the clock itself, so a timer left behind is found even if it would do nothing when it
  // fired.
  EXPECT_EQ(clock->pending(), 0u);
}

// After stop and reset no timer, queued block or notification entry may keep the watchdog alive,
// which the expired weak pointer proves. The queue and the notification center still exist, so the
// post and the minute of clock time would show up as a gate call if something had stayed
// registered.
TEST_F(Watchdog, OwnerLettingGoEndsEverything) {
  make();
  start();
  std::weak_ptr<StallWatchdog> weak = watchdog;
  stop();
  watchdog.reset();
  settle();
  EXPECT_TRUE(weak.expired());
  center.post(MuxForwarder::flowOpenFailedNotification, "open-failed");
  advance(60s);
  EXPECT_EQ(gateCalls, 0);
}

}  // namespace
}  // namespace velmora
