/*
 * Drives a whole AppModel through a harness with a fake usbmuxd, daemon and path monitors, and
 * checks both its published state and the order of its journal entries. Model calls run on the
 * main queue through run and read, while h.advance makes countdown, reconnect and statistics
 * timers due. Events from other queues arrive later, so a case waits for a journal line or a state
 * before it advances time again. Clearing the journal marks the point from which entries count,
 * which is what makes the checks for absent entries meaningful.
 */
#include "app/connection/AppModel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "tests/connection/ModelHarness.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::modeltest {
namespace {

using namespace std::chrono_literals;

// Logged when the TCP channel is lost. The UDP-only case checks that this same text is absent, so
// a change of wording must be made here too or that check passes for nothing.
const std::string downLine =
    "[Reconnect] main channel down — capture off (network restored), rebuilding";

// The delay is text because the log prints one decimal: "4.0" gives "[Reconnect] next attempt in
// 4.0s".
std::string nextAttempt(const char* delay) {
  return std::string("[Reconnect] next attempt in ") + delay + "s";
}

// Without a phone the USB modes cannot start a transport, which leaves the countdown running with
// nothing to end it early.
HarnessOptions noPhone() {
  HarnessOptions options;
  options.attachPhone = false;
  return options;
}

// ---- Connect countdown ----

struct CountdownCase {
  const char* name;
  TransportMode mode;
  std::int64_t start;
  bool forwards;  // the transport starts without a phone (the hotspot listens for it)
};

class CountdownTest : public ::testing::TestWithParam<CountdownCase> {};

// Runs once per mode and follows the count from its start value to the give-up, then checks how
// long the error text lives.
TEST_P(CountdownTest, NeverUpGivesUpAtTheLastTick) {
  const auto& c = GetParam();
  ModelHarness h(noPhone());
  h.run([&](AppModel& m) {
    m.setTransportMode(c.mode);
    m.connect();
  });
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), c.start);
  EXPECT_EQ(h.read([](AppModel& m) { return m.isForwarding(); }), c.forwards)
      << "no phone, no USB transport";
  EXPECT_EQ(h.read([](AppModel& m) { return m.error(); }), std::nullopt);

  // One second short of the end: 45 - 44 = 1, or 180 - 179 = 1 for the hotspot. Nothing may be
  // torn down yet.
  h.advance(std::chrono::seconds(c.start - 1));
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), 1);
  EXPECT_FALSE(h.journal.contains("system SOCKS proxy off"));

  // The tick that would show 0 runs the stop instead, so the countdown reads as absent and not as
  // zero.
  h.advance(1s);
  EXPECT_TRUE(h.journal.contains(
      "[Connect] countdown reached 0, still not connected — auto-disconnecting back to Connect "
      "state"));
  EXPECT_TRUE(h.journal.contains("capture off"));
  EXPECT_TRUE(h.journal.contains("system SOCKS proxy off"));
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), std::nullopt);
  EXPECT_EQ(h.read([](AppModel& m) { return m.error(); }),
            "Couldn't connect. Tap Connect to try again.");
  // Giving up also withdraws the wish to be connected, so the model does not go on trying behind
  // the error text.
  EXPECT_FALSE(h.read([](AppModel& m) { return m.sessionWantsUp(); }));

  // The error stays after a disconnect; the next connect clears it.
  h.run([](AppModel& m) { m.disconnect(); });
  EXPECT_TRUE(h.read([](AppModel& m) { return m.error().has_value(); }));
  // There is still no phone, so the cleared error comes from the click itself and not from a
  // connection that worked.
  h.run([](AppModel& m) { m.connect(); });
  EXPECT_FALSE(h.read([](AppModel& m) { return m.error().has_value(); }));
}

// The hotspot gets 180 seconds against 45 and forwards at once, since it listens for the phone
// instead of needing one attached.
INSTANTIATE_TEST_SUITE_P(
    Modes, CountdownTest,
    ::testing::Values(CountdownCase{"usbMux", TransportMode::usbMux, 45, false},
                      CountdownCase{"usb", TransportMode::usb, 45, false},
                      CountdownCase{"hotspot", TransportMode::hotspot, 180, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A second connect during the countdown must start the missing transport without granting a new 45
// seconds.
TEST(Countdown, ConnectAgainTriesTheTransportAndKeepsTheCount) {
  ModelHarness h(noPhone());
  h.run([](AppModel& m) { m.connect(); });
  h.advance(10s);
  // 45 - 10 = 35, the value that the second click has to leave alone.
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), 35);

  // The phone is plugged in meanwhile: the second click starts the transport. The daemon
  // never comes up; it must not before the click, as the channel can be ready at once.
  h.daemon->upFollowsCapture = false;
  // The attach reaches the model as an event, so the device must be seen there before the click;
  // otherwise connect would still find no phone.
  h.usbmuxd->attach(h.device);
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.device().has_value(); }));
  h.run([](AppModel& m) { m.connect(); });
  EXPECT_TRUE(h.read([](AppModel& m) { return m.isForwarding(); }));
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), 35);
  // The channel is ready and capture asked for, but the daemon is not up: still counting.
  ASSERT_TRUE(h.journal.waitFor("capture on 1082"));
  EXPECT_TRUE(h.read([](AppModel& m) { return m.transportReady(); }));
  h.advance(1s);
  // A ready channel alone does not end the countdown: with the daemon still down the tick takes 35
  // to 34.
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), 34);
}

// Being up does not clear the countdown by itself. The check is made on the tick, so the value
// stays until the next second passes.
TEST(Countdown, UpBeforeTheFirstTickEndsAtTheFirstTick) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.transportReady(); }));
  // No time has been advanced yet, so the full 45 is still published although the channel is
  // ready.
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), 45);
  h.advance(1s);
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), std::nullopt);
  // A countdown that starts while the connection is up also ends at its first tick.
  h.run([](AppModel& m) { AppModelSteps::startConnectCountdown(m); });
  h.advance(1s);
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), std::nullopt);
  // Ending the countdown this way leaves the connection running, unlike the give-up at zero.
  EXPECT_TRUE(h.read([](AppModel& m) { return m.isForwarding(); }));
}

// ---- The stop sequence ----

TEST(StopSequence, RunsInOrderAndReleasesEverything) {
  HarnessOptions options;
  // The watchdog is off unless asked for, and without it the sequence below would lack its
  // "watchdog stopped" entry.
  options.withWatchdog = true;
  ModelHarness h(options);
  ASSERT_TRUE(h.connectUp());
  EXPECT_TRUE(h.journal.contains("watchdog started"));
  ASSERT_TRUE(h.read([](AppModel& m) { return m.muxForwarder() != nullptr; }));
  // This reference keeps the session alive after the model lets go of it, so its released channels
  // can still be inspected below.
  const auto session = h.usbMux();
  ASSERT_TRUE(session);
  // Drops the entries of connecting, so the exact comparison below sees the disconnect alone.
  h.journal.clear();

  h.run([](AppModel& m) { m.disconnect(); });
  // Compared as a whole, so a missing, extra or moved step fails. Capture goes off before the
  // transport's properties are reset, and the system proxy and the state file come last.
  const std::vector<std::string> expected{
      "[UI] disconnect transport=usbMux",
      "set connectCountdown",
      "watchdog stopped",
      "capture off",
      "set hotspotCode",
      "set isForwarding",
      "set transportReady",
      "set activeConnections",
      "set totalConnections",
      "set totalBytes",
      "set awdlPeerFound",
      "system SOCKS proxy off",
      "state file removed",
  };
  EXPECT_EQ(h.journal.modelEntries(), expected);
  h.run([&](AppModel& m) {
    EXPECT_FALSE(m.sessionWantsUp());
    // Read through AppModelSteps because nothing publishes this value. The stall watchdog, the
    // statistics timer and the reconnect state are read the same way.
    EXPECT_EQ(AppModelSteps::fullCapturePort(m), std::nullopt);
    EXPECT_EQ(m.muxForwarder(), nullptr);
    EXPECT_EQ(m.session<TransportSession>(), nullptr) << "the model holds no transport";
    EXPECT_EQ(m.transportDescription(), "no transport");
    // The stopped transport has let go of its channels and its proxy.
    EXPECT_EQ(session->muxFDClientT(), nullptr);
    EXPECT_EQ(session->muxFDClientU(), nullptr);
    EXPECT_EQ(session->muxForwarder(), nullptr);
    EXPECT_FALSE(AppModelSteps::hasStallWatchdog(m));
    EXPECT_FALSE(AppModelSteps::statsTimerRunning(m));
    EXPECT_FALSE(AppModelSteps::reconnectPending(m));
    EXPECT_EQ(AppModelSteps::reconnectAttempts(m), 0);
    EXPECT_TRUE(m.device().has_value()) << "the stop leaves the phone";
    EXPECT_EQ(m.transportMode(), TransportMode::usbMux);
  });

  // While idle the whole sequence runs again.
  h.journal.clear();
  // The stop has no early return for an idle model, so leftovers such as a system proxy setting
  // are cleared even when no connection is known.
  h.run([](AppModel& m) { m.disconnect(); });
  EXPECT_TRUE(h.journal.contains("capture off"));
  EXPECT_TRUE(h.journal.contains("system SOCKS proxy off"));
  EXPECT_TRUE(h.journal.contains("state file removed"));
}

// Whether a TCP socket binds 127.0.0.1:port now, with SO_REUSEADDR as the proxy's own.
bool canBind(std::uint16_t port) {
  // Closed when the function returns, so a successful probe does not itself keep the port taken.
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // SO_REUSEADDR lets the bind pass over connections still in TIME_WAIT, while a socket that is
  // listening on the port still makes it fail.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The result does not tell errors apart: whatever makes bind fail counts as the port not being
  // free.
  return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// A caller may start a new proxy on the same port from the completion, so it must not run while
// the old listener still holds it.
TEST(StopSequence, TheTransportsCompletionComesOnceItsProxyPortIsFree) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  const auto session = h.usbMux();
  const auto forwarder = h.read([](AppModel& m) { return m.muxForwarder(); });
  const auto port = forwarder->queue()->sync([&] { return forwarder->boundPort(); });
  ASSERT_TRUE(port);
  // Shows that the probe can fail at all; without this the later success would prove nothing.
  ASSERT_FALSE(canBind(*port)) << "the running proxy holds its port";

  std::promise<void> stopped;
  auto done = stopped.get_future();
  // The completion may run on another thread than the one reading the count, hence the atomic.
  std::atomic<int> calls{0};
  // The session is stopped directly on the main queue, past the model, so that its own completion
  // can be observed.
  h.run([&](AppModel&) {
    session->stop([&] {
      ++calls;
      stopped.set_value();
    });
  });
  // A real-time limit, separate from the harness clock: a completion that is lost fails the case
  // instead of hanging it.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(canBind(*port)) << "the proxy port is free";
  EXPECT_EQ(calls.load(), 1);

  // A transport that runs no proxy completes at once.
  bool idleStopped = false;
  // A plain bool is enough here, because the completion must already have run when stop returns.
  std::make_shared<UsbMuxSession>()->stop([&] { idleStopped = true; });
  EXPECT_TRUE(idleStopped);
}

// ---- usbMux reconnect ----

TEST(Reconnect, DelaysGrowToTenAndTheReturnIsLogged) {
  ModelHarness h;
  // The refusal stands until clearRefusals, so the first connect and the five rebuilds after it
  // all fail.
  h.usbmuxd->refusePort(UsbMuxSession::phoneTCPPort, 3);
  h.run([](AppModel& m) { m.connect(); });
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("2.0")));
  EXPECT_TRUE(h.journal.contains(downLine));
  EXPECT_TRUE(h.journal.contains("capture off"));
  EXPECT_EQ(h.usbMux()->muxFDClientT(), nullptr) << "the failed channels are stopped and released";

  // Each entry is the delay announced after the next failure. Waiting 2 s makes attempt 1, whose
  // failure announces 4.0; waiting 4 s makes attempt 2, which announces 6.0; and so on up to 10.0
  // after attempt 4.
  const char* delays[] = {"4.0", "6.0", "8.0", "10.0"};
  std::int64_t attempts = 0;
  std::chrono::seconds wait{2};
  for (const char* delay : delays) {
    h.advance(wait);
    ++attempts;
    EXPECT_EQ(h.read([](AppModel& m) { return AppModelSteps::reconnectAttempts(m); }), attempts);
    // The next timer exists once the failure has been handled. Advancing before this line appears
    // would pass the time with nothing due.
    ASSERT_TRUE(h.journal.waitFor(nextAttempt(delay))) << delay;
    wait += 2s;
  }
  // The fifth and later failures stay at 10 seconds.
  h.advance(10s);
  // The loop already saw one "10.0" line, so a second one is asked for. It shows that the delay is
  // capped: growth by two would have given 12.0.
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("10.0"), 2));
  EXPECT_EQ(h.read([](AppModel& m) { return AppModelSteps::reconnectAttempts(m); }), 5);

  // From here the phone's port accepts again, so the sixth attempt is the one that succeeds.
  h.usbmuxd->clearRefusals();
  h.advance(10s);
  ASSERT_TRUE(h.journal.waitFor("[Reconnect] main channel re-established after 6 attempt(s)"));
  ASSERT_TRUE(h.journal.waitFor("capture on 1082"));
  // The count returns to zero on success, so a later loss starts again at two seconds.
  EXPECT_EQ(h.read([](AppModel& m) { return AppModelSteps::reconnectAttempts(m); }), 0);
  EXPECT_TRUE(h.read([](AppModel& m) { return m.transportReady(); }));
  // 2+4+6+8+10+10 seconds: the countdown of 45 is still running, and ends now.
  h.advance(1s);
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), std::nullopt);
}

// The return line is for a rebuild that worked; a first connection that comes up at once is no
// return.
TEST(Reconnect, ReadyAtTheFirstTryLogsNoReturnLine) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  for (const auto& entry : h.journal.entries()) {
    EXPECT_EQ(entry.find("re-established"), std::string::npos) << entry;
  }
}

// Losing UDP alone must stay cheap for the user: TCP traffic and capture go on while only that
// channel is retried, on the same growing delays.
TEST(Reconnect, ALostUDPChannelAloneIsRebuiltWithGrowingDelays) {
  ModelHarness h;
  h.usbmuxd->refusePort(UsbMuxSession::phoneUDPPort, 3);
  ASSERT_TRUE(h.connectUp());
  const auto session = h.usbMux();
  // Kept to compare identity at the end: the same object must still be in place, not an equal
  // replacement.
  const auto tcp = h.read([&](AppModel&) { return session->muxFDClientT(); });
  const auto forwarder = h.read([](AppModel& m) { return m.muxForwarder(); });
  std::chrono::seconds wait{2};
  for (const char* delay : {"2.0", "4.0", "6.0"}) {
    ASSERT_TRUE(
        h.journal.waitFor("[Reconnect] next UDP channel attempt in " + std::string(delay) + "s"))
        << delay;
    // Cleared just before the third wait. The first connect and the rebuilds after 2 s and 4 s
    // have failed by then, which gives the three failures counted below, and the rebuild after 6 s
    // succeeds.
    if (wait == 6s) h.usbmuxd->clearRefusals();
    h.advance(wait);
    wait += 2s;
  }
  ASSERT_TRUE(h.journal.waitFor("[Reconnect] UDP channel re-established after 3 attempt(s)"));
  EXPECT_EQ(h.journal.count("[MuxFDClient] usbmuxd Connect to device 7:1091 failed"), 3u);
  EXPECT_EQ(h.journal.count("[Reconnect] UDP channel down — capture stays on, rebuilding it"), 3u);
  // The TCP channel, the forwarder and capture were never touched.
  EXPECT_FALSE(h.journal.contains("capture off"));
  EXPECT_FALSE(h.journal.contains(downLine));
  h.run([&](AppModel& m) {
    EXPECT_EQ(m.session<UsbMuxSession>(), session);
    EXPECT_EQ(session->muxFDClientT(), tcp);
    EXPECT_EQ(m.muxForwarder(), forwarder);
    EXPECT_TRUE(m.transportReady());
    // The UDP rebuild is the session's own timer; the model's reconnect, which would take capture
    // down, must stay unused.
    EXPECT_FALSE(AppModelSteps::reconnectPending(m));
    EXPECT_FALSE(session->udpRebuildPending());
  });
}

TEST(Reconnect, AUDPRebuildGivesWayToTheTCPChannelsOwn) {
  ModelHarness h;
  h.usbmuxd->refusePort(UsbMuxSession::phoneUDPPort, 3);
  ASSERT_TRUE(h.connectUp());
  ASSERT_TRUE(h.journal.waitFor("[Reconnect] next UDP channel attempt in 2.0s"));
  // Both ports must accept before the common rebuild, or the UDP channel would fail again and blur
  // the counts below.
  h.usbmuxd->clearRefusals();
  // The TCP channel goes too before the UDP rebuild is due: both are rebuilt together,
  // once, and the pending UDP rebuild is dropped.
  ASSERT_TRUE(h.dropPhoneChannels(1));
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("2.0")));
  // If the pending UDP rebuild survived, it would come due in the same two seconds and replace a
  // channel that had just been built.
  EXPECT_FALSE(h.read([](AppModel& m) { return m.session<UsbMuxSession>()->udpRebuildPending(); }));
  h.advance(2s);
  ASSERT_TRUE(h.journal.waitFor("[Reconnect] main channel re-established after 1 attempt(s)"));
  // Still the single failure from the first connect: the common rebuild reached the UDP port
  // without another refusal.
  EXPECT_EQ(h.journal.count("[MuxFDClient] usbmuxd Connect to device 7:1091 failed"), 1u);
  EXPECT_EQ(h.journal.count("[Reconnect] next UDP channel attempt in 2.0s"), 1u);
  // The UDP channel becomes ready on its own queue, independently of the TCP line above, so its
  // state is read there and waited for.
  ASSERT_TRUE(h.waitUntil([](AppModel& m) {
    const auto udp = m.session<UsbMuxSession>()->muxFDClientU();
    return udp && udp->queue()->sync([&] { return udp->state() == MuxTransportState::ready(); });
  }));
}

// The mode is switched without a stop, so the rebuild timer is still pending when it comes due
// under a mode it was not meant for.
TEST(Reconnect, ATickInAnotherModeDoesNothing) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  ASSERT_TRUE(h.dropPhoneChannels());
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("2.0")));
  h.run([](AppModel& m) { m.setTransportMode(TransportMode::awdl); });
  h.advance(2s);
  // The tick must leave before it counts an attempt, builds a client or schedules a successor.
  EXPECT_EQ(h.read([](AppModel& m) { return AppModelSteps::reconnectAttempts(m); }), 0);
  EXPECT_EQ(h.read([](AppModel& m) { return m.session<UsbMuxSession>()->muxFDClientT(); }),
            nullptr);
  EXPECT_FALSE(h.read([](AppModel& m) { return AppModelSteps::reconnectPending(m); }));
}

TEST(Reconnect, LostPhoneChannelComesBackAfterTwoSeconds) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  ASSERT_TRUE(h.dropPhoneChannels());
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("2.0")));
  EXPECT_FALSE(h.read([](AppModel& m) { return m.transportReady(); }));
  // No time has been advanced since the connect, so the count is untouched: losing the channel
  // neither restarts nor ends it.
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), 45);
  // "capture on 1082" was already logged by the first connection; after clearing, the wait below
  // can be met by the return alone.
  h.journal.clear();
  h.advance(2s);
  ASSERT_TRUE(h.journal.waitFor("[Reconnect] main channel re-established after 1 attempt(s)"));
  EXPECT_TRUE(h.journal.waitFor("capture on 1082"));
}

// ---- Reports of clients and forwarders that are no longer current ----

TEST(StaleReports, OldClientAndForwarderChangeNothing) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  const auto session = h.usbMux();
  // Holding the old client and forwarder lets the case replay their reports after replacements
  // exist. The model and the session must tell them apart by identity.
  const auto oldClient = h.read([&](AppModel&) { return session->muxFDClientT(); });
  const auto oldForwarder = h.read([](AppModel& m) { return m.muxForwarder(); });
  ASSERT_TRUE(h.dropPhoneChannels());
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("2.0")));
  h.advance(2s);
  ASSERT_TRUE(h.journal.waitFor("[Reconnect] main channel re-established after 1 attempt(s)"));
  // The second occurrence belongs to the rebuilt channel, the first to connectUp. Clearing the
  // journal before it arrived could let it slip into the checks below.
  ASSERT_TRUE(h.journal.waitFor("capture on 1082", 2));
  h.journal.clear();

  // A late failure of the old channel must not tear down the new ones.
  h.run([&](AppModel&) {
    session->mainChannelStateChanged(MuxTransportState::failed(AsyncFDError::closed()), oldClient);
  });
  EXPECT_TRUE(h.read([](AppModel& m) { return m.transportReady(); }));
  EXPECT_FALSE(h.read([](AppModel& m) { return AppModelSteps::reconnectPending(m); }));
  EXPECT_FALSE(h.journal.contains("capture off"));

  // A late ready of the old channel or the old forwarder's listener switches nothing on.
  h.run([](AppModel& m) { AppModelSteps::stopAll(m); });
  h.journal.clear();
  h.run([&](AppModel& m) {
    session->mainChannelStateChanged(MuxTransportState::ready(), oldClient);
    AppModelSteps::localProxyReady(m, oldForwarder);
    AppModelSteps::localProxyFailed(m, oldForwarder, 1082,
                                    std::make_error_code(std::errc::address_in_use));
  });
  EXPECT_FALSE(h.read([](AppModel& m) { return m.transportReady(); }));
  EXPECT_FALSE(h.read([](AppModel& m) { return m.error().has_value(); }));
  // Stricter than the two state checks: the late reports may not even assign a property its
  // present value.
  EXPECT_EQ(h.journal.modelEntries(), std::vector<std::string>{});
}

TEST(StaleReports, ReadyListenerCapturesOnlyWhileTheChannelIsReady) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  h.journal.clear();
  const auto current = h.read([](AppModel& m) { return m.muxForwarder(); });
  h.run([&](AppModel& m) {
    AppModelSteps::localProxyReady(m, current);  // while up: capture is asked for again
  });
  EXPECT_TRUE(h.journal.contains("capture on 1082"));
  h.journal.clear();
  ASSERT_TRUE(h.dropPhoneChannels());
  ASSERT_TRUE(h.journal.waitFor(nextAttempt("2.0")));
  // This forwarder is the current one, so the identity check lets it through; the lost channel
  // alone has to hold capture back.
  h.run([&](AppModel& m) { AppModelSteps::localProxyReady(m, m.muxForwarder()); });
  EXPECT_FALSE(h.journal.contains("capture on 1082"));
}

// ---- Local proxy failures ----

struct ListenerFailureCase {
  const char* name;
  std::errc error;
  std::string text;
};

class LocalProxyFailureTest : public ::testing::TestWithParam<ListenerFailureCase> {};

// The listener's error is injected by the harness, so no real port has to be occupied to reach
// this path.
TEST_P(LocalProxyFailureTest, StopsTheConnectionAndNamesTheCause) {
  const auto& c = GetParam();
  HarnessOptions options;
  options.listenerError = std::make_error_code(c.error);
  ModelHarness h(options);
  h.run([](AppModel& m) { m.connect(); });
  // The listener reports its failure asynchronously, after connect has returned, so the error text
  // marks when the stop can be checked.
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.error().has_value(); }));
  EXPECT_EQ(h.read([](AppModel& m) { return m.error(); }), c.text);
  EXPECT_FALSE(h.read([](AppModel& m) { return m.isForwarding(); }));
  // The failure ends the countdown at once instead of letting it run out, which would replace this
  // cause with the general "Couldn't connect" text.
  EXPECT_EQ(h.read([](AppModel& m) { return m.connectCountdown(); }), std::nullopt);
  EXPECT_FALSE(h.journal.contains("capture on 1082"));
  EXPECT_TRUE(h.journal.contains("system SOCKS proxy off"));
  EXPECT_TRUE(h.journal.contains("[UI] local proxy on port 1082 failed: " +
                                 std::make_error_code(c.error).message()));
}

// An occupied port has its own advice; the second row stands for other errors, whose text is a
// fixed prefix plus the system's message.
INSTANTIATE_TEST_SUITE_P(
    Errors, LocalProxyFailureTest,
    ::testing::Values(
        ListenerFailureCase{"addressInUse", std::errc::address_in_use,
                            "Another app is using port 1082 on this computer. If Skiffline is "
                            "open on this computer, quit it (Skiffline runs on the iPhone), then "
                            "click Connect again."},
        ListenerFailureCase{"other", std::errc::permission_denied,
                            "Cannot start local proxy: " +
                                std::make_error_code(std::errc::permission_denied).message()}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Device events ----

TEST(DeviceEvents, DetachRulesFollowTheHeldPhoneAndTheMode) {
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());

  // Another phone's detach changes nothing.
  h.journal.clear();
  // The fake reports the detach as an event, which leaves nothing to wait for when it is ignored.
  // The direct call after it makes sure that the report has been handled before the checks.
  h.usbmuxd->detach(99);
  h.run([](AppModel& m) { AppModelSteps::deviceDetached(m, 99); });
  EXPECT_TRUE(h.read([](AppModel& m) { return m.device().has_value(); }));
  EXPECT_TRUE(h.read([](AppModel& m) { return m.isForwarding(); }));

  // A second phone replaces the first.
  auto second = h.device;
  second.id = 8;
  h.usbmuxd->attach(second);
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.device() && m.device()->id == 8; }));
  // Makes the first phone the held one again, so that the detach below hits it. Had phone 8 stayed
  // in place, that detach would be ignored like the one of 99.
  h.run([](AppModel& m) {
    AppModelSteps::deviceAttached(m, USBDevice{ModelHarness::deviceID, "again", 1});
  });

  // The held phone unplugged during a usbMux connection: the whole stop.
  h.journal.clear();
  h.usbmuxd->detach(ModelHarness::deviceID);
  // Phone 8 was attached and not detached, yet the model does not fall back to it: it holds a
  // single phone and then none.
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return !m.device().has_value(); }));
  EXPECT_FALSE(h.read([](AppModel& m) { return m.isForwarding(); }));
  EXPECT_TRUE(h.journal.contains("capture off"));
  EXPECT_TRUE(h.journal.contains("system SOCKS proxy off"));
  EXPECT_TRUE(h.journal.contains("state file removed"));
}

struct DetachCase {
  const char* name;
  TransportMode mode;
  bool stops;
};

class DetachWhileIdleTest : public ::testing::TestWithParam<DetachCase> {};

// No connection is made here. In the USB modes losing the phone still runs the stop, while the
// other two modes do not depend on the cable and must be left alone.
TEST_P(DetachWhileIdleTest, StopRunsInTheUSBModesOnly) {
  const auto& c = GetParam();
  ModelHarness h;
  h.run([&](AppModel& m) { m.setTransportMode(c.mode); });
  // Leaves the detach as the sole source of the entries checked below.
  h.journal.clear();
  h.usbmuxd->detach(ModelHarness::deviceID);
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return !m.device().has_value(); }));
  EXPECT_EQ(h.journal.contains("capture off"), c.stops);
  EXPECT_EQ(h.journal.contains("system SOCKS proxy off"), c.stops);
}

INSTANTIATE_TEST_SUITE_P(Modes, DetachWhileIdleTest,
                         ::testing::Values(DetachCase{"usb", TransportMode::usb, true},
                                           DetachCase{"usbMux", TransportMode::usbMux, true},
                                           DetachCase{"awdl", TransportMode::awdl, false},
                                           DetachCase{"hotspot", TransportMode::hotspot, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing usbmuxd is normal while no phone is plugged in, so it is logged and waited for; a
// daemon that answers but refuses to listen is shown to the user.
TEST(DeviceEvents, MissingUsbmuxdIsNotAnErrorButARefusedListenIs) {
  HarnessOptions options;
  options.startUsbmuxd = false;
  ModelHarness h(options);
  ASSERT_TRUE(
      h.journal.waitFor("[USB] usbmuxd is not running (no phone plugged in); waiting for it"));
  EXPECT_EQ(h.read([](AppModel& m) { return m.error(); }), std::nullopt);

  // Set before the start, so the very first Listen request is already answered with a failure.
  h.usbmuxd->setListenResult(1);
  h.usbmuxd->start();
  ASSERT_TRUE(h.waitUntil([](AppModel& m) { return m.error().has_value(); }));
  EXPECT_EQ(h.read([](AppModel& m) { return m.error(); }), "usbmuxd Listen command failed");
  // The line is written once for the whole wait, not again when the daemon appears.
  EXPECT_EQ(h.journal.count("[USB] usbmuxd is not running (no phone plugged in); waiting for it"),
            1u);
}

// ---- Construction and paths ----

TEST(Construction, HelperStateAndCleanUp) {
  ModelHarness h(noPhone());
  EXPECT_TRUE(
      h.waitUntil([](AppModel& m) { return m.helperState() == HelperInstallStatus::ready(); }));
  EXPECT_TRUE(h.journal.contains("shell hooks removed"));
  h.run([](AppModel& m) {
    EXPECT_EQ(m.portText(), "1082");
    EXPECT_EQ(m.proxyPort(), 1082);
    EXPECT_EQ(m.transportMode(), TransportMode::usbMux);
    EXPECT_EQ(m.wifiLink(), WiFiLinkKind::regular);
    EXPECT_TRUE(m.hasActiveNetwork());
  });
}

// The model listens and the diagnostics probe on this port.
TEST(Construction, ProxyPortFromTheFieldText) {
  // The whole text must be digits that fit 16 bits, otherwise 1082 is used: 65536 is one too
  // large, and a space or a sign also spoils it. Leading zeros are dropped, and "0" is taken as 0,
  // not as a missing value.
  const std::pair<std::string, std::uint16_t> cases[] = {
      {"1082", 1082}, {"", 1082},    {"abc", 1082}, {"65535", 65535}, {"65536", 1082},
      {"0", 0},       {" 80", 1082}, {"80 ", 1082}, {"-1", 1082},     {"00443", 443},
  };
  for (const auto& [text, port] : cases) EXPECT_EQ(AppModel::proxyPortFromText(text), port) << text;
}

TEST(Construction, HelperStateIsCheckingUntilTheQueueRunsOnce) {
  ModelHarness h(noPhone());
  // A fresh model reads checking before its posted refresh has run.
  auto fresh = std::make_shared<std::shared_ptr<AppModel>>();
  AppModelEnvironment environment;
  environment.mainQueue = h.mainQueue;
  environment.daemon = h.daemon;
  environment.usbmux = h.usbmuxd->makeClient();
  environment.log = [](const std::string&) {};
  environment.flushLog = [] {};
  // Passed by address, and destroyed before the slot above because it is declared later. The model
  // must therefore be released by hand at the end of the case.
  NotificationCenter center;
  environment.notifications = &center;
  // Creation and the first read share one main-queue block. The refresh posted by create cannot
  // run in between, so checking is certain to be seen.
  h.main->sync([&] {
    *fresh = AppModel::create(environment);
    EXPECT_EQ((*fresh)->helperState(), HelperInstallStatus::checking());
  });
  EXPECT_TRUE(testing::waitUntil([&] {
    return h.main->sync([&] { return (*fresh)->helperState() == HelperInstallStatus::ready(); });
  }));
  // Releases the model while the notification centre still exists, and on the queue it belongs to.
  h.main->sync([&] { fresh->reset(); });
}

// The reason counts for an unsatisfied path alone; a satisfied one gets none whatever is passed.
MonitoredPath wifiPath(bool satisfied, MonitoredPath::UnsatisfiedReason reason, bool expensive) {
  MonitoredPath path;
  path.status = satisfied ? MonitoredPath::Status::satisfied : MonitoredPath::Status::unsatisfied;
  path.unsatisfiedReason = satisfied ? MonitoredPath::UnsatisfiedReason::none : reason;
  path.isExpensive = expensive;
  return path;
}

TEST(Paths, WiFiLinkLinesOnlyOnAChangeOfKind) {
  using R = MonitoredPath::UnsatisfiedReason;
  struct Step {
    MonitoredPath path;
    WiFiLinkKind kind;
    std::optional<std::string> line;
  };
  // Each step is judged against the one before. The first repeats the initial regular, so no line;
  // noInterface turns it to none and logs; interfaceDown is another reason for the same none, so
  // it stays silent.
  const std::vector<Step> steps{
      {wifiPath(true, R::none, false), WiFiLinkKind::regular, std::nullopt},
      {wifiPath(false, R::noInterface, false), WiFiLinkKind::none,
       "[Hotspot] Wi-Fi link: none (unsatisfied, reason: noInterface)"},
      {wifiPath(false, R::interfaceDown, false), WiFiLinkKind::none, std::nullopt},
      {wifiPath(true, R::none, true), WiFiLinkKind::hotspot, "[Hotspot] Wi-Fi link: hotspot"},
      {wifiPath(true, R::none, false), WiFiLinkKind::regular, "[Hotspot] Wi-Fi link: regular"},
  };
  ModelHarness h(noPhone());
  for (const auto& step : steps) {
    h.journal.clear();
    h.wifiMonitor->push(step.path);
    // An empty block on the main queue returns after the work queued before it, so the pushed path
    // has been handled when the state is read.
    h.main->sync([] {});
    EXPECT_EQ(h.read([](AppModel& m) { return m.wifiLink(); }), step.kind);
    std::vector<std::string> lines;
    for (const auto& e : h.journal.entries()) {
      // A match at position 0 means the entry starts with the tag; entries that merely mention it
      // are skipped.
      if (e.rfind("[Hotspot]", 0) == 0) lines.push_back(e);
    }
    EXPECT_EQ(lines, step.line ? std::vector<std::string>{*step.line} : std::vector<std::string>{});
  }

  // The general path is separate from the Wi-Fi one: it decides hasActiveNetwork and takes no part
  // in the link kind.
  h.pathMonitor->push(wifiPath(false, R::noDefaultRoute, false));
  h.main->sync([] {});
  EXPECT_FALSE(h.read([](AppModel& m) { return m.hasActiveNetwork(); }));
  h.journal.clear();
  // The same path again. The published flag stays false, but the assignment is still journalled,
  // unlike the Wi-Fi line above.
  h.pathMonitor->push(wifiPath(false, R::noDefaultRoute, false));
  h.main->sync([] {});
  EXPECT_EQ(h.journal.count("set hasActiveNetwork"), 1u) << "assigned on every update";
}

// ---- Quit handler ----

struct QuitCase {
  const char* name;
  bool connected;
  bool daemonUp;
  bool releases;
};

class QuitTest : public ::testing::TestWithParam<QuitCase> {};

// Capture is released when a session is wanted or the daemon is up, either being enough: the
// connected row has the daemon down, the idleDaemonUp row has no session.
TEST_P(QuitTest, ReleasesCaptureWhenNeededAndAlwaysFlushes) {
  const auto& c = GetParam();
  ModelHarness h;
  if (c.connected) {
    // Keeps the daemon from rising with capture, so its state in each case is the one set from the
    // table.
    h.daemon->upFollowsCapture = false;
    ASSERT_TRUE(h.connectUp());
  }
  h.daemon->up = c.daemonUp;
  h.journal.clear();
  // From another thread, as the program's signal path does: it waits for the handler.
  postApplicationWillTerminate(h.center);
  const auto entries = h.journal.modelEntries();
  std::vector<std::string> expected;
  if (c.releases) {
    expected = {"[UI] quitting while connected — releasing capture", "disable before exit"};
  }
  // The flush comes after the release, so the lines written while quitting reach the log too.
  expected.push_back("log flushed");
  EXPECT_EQ(entries, expected);
  // The wish to be connected is withdrawn even though the transport runs on, so nothing tries to
  // rebuild a connection during the exit.
  EXPECT_EQ(h.read([](AppModel& m) { return m.sessionWantsUp(); }), false);
  // Transports keep running: the quit path does not run the stop sequence.
  EXPECT_EQ(h.read([](AppModel& m) { return m.isForwarding(); }), c.connected);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuitTest,
                         ::testing::Values(QuitCase{"connected", true, false, true},
                                           QuitCase{"idleDaemonUp", false, true, true},
                                           QuitCase{"idleDaemonDown", false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Statistics ----

TEST(Statistics, MuxCountersFollowTheForwarderEverySecond) {
  // Real sockets go through the proxy here, since the counters are kept by the forwarder and
  // copied into the model on each one-second tick.
  ModelHarness h;
  ASSERT_TRUE(h.connectUp());
  const auto forwarder = h.read([](AppModel& m) { return m.muxForwarder(); });
  const auto proxyPort = forwarder->queue()->sync([&] { return forwarder->boundPort(); });
  ASSERT_TRUE(proxyPort);
  testing::TcpServer echo(testing::TcpServer::echoer());

  UniqueFd client = socksConnect(*proxyPort, echo.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing::sendAll(client.get(), "hello", 5));
  char back[5];
  ASSERT_EQ(::recv(client.get(), back, 5, MSG_WAITALL), 5);
  // Five bytes out and five back make 10. The echo can arrive before both directions are counted,
  // so the total is awaited before the tick reads it.
  ASSERT_TRUE(testing::waitUntil([&] { return forwarder->totalBytes() == 10; }));
  h.journal.clear();
  h.advance(1s);
  h.run([](AppModel& m) {
    EXPECT_EQ(m.activeConnections(), 1);
    EXPECT_EQ(m.totalConnections(), 1);
    EXPECT_EQ(m.totalBytes(), 10);
  });
  // No traffic passed since the last tick, yet the property is assigned again: one entry per tick,
  // two in all.
  h.advance(1s);
  EXPECT_EQ(h.journal.count("set totalBytes"), 2u) << "each tick assigns, changed or not";

  // A UDP association's control connection counts as a live client connection.
  client.reset();
  // The closed connection must leave the count first; otherwise the wait for 1 below could be met
  // by it instead of the association.
  ASSERT_TRUE(testing::waitUntil([&] { return forwarder->activeConnections() == 0; }));
  // The last argument is the SOCKS command, 3 being UDP ASSOCIATE; it names no target, hence port
  // 0.
  UniqueFd associate = socksConnect(*proxyPort, 0, 3);
  ASSERT_TRUE(associate);
  ASSERT_TRUE(testing::waitUntil([&] { return forwarder->activeConnections() == 1; }));
  h.advance(1s);
  h.run([](AppModel& m) {
    EXPECT_EQ(m.activeConnections(), 1);
    // The total keeps the closed TCP connection and adds the association, so it reads 2 while one
    // is alive.
    EXPECT_EQ(m.totalConnections(), 2);
  });

  // The stop resets the counters itself. With the statistics timer gone, no later tick would bring
  // them back to zero.
  h.run([](AppModel& m) { m.disconnect(); });
  h.run([](AppModel& m) {
    EXPECT_EQ(m.activeConnections(), 0);
    EXPECT_EQ(m.totalConnections(), 0);
    EXPECT_EQ(m.totalBytes(), 0);
  });
}

}  // namespace
}  // namespace velmora::modeltest
