/*
 * Runs a TunnelLifecycle through starts, failures and stops, with fake resources, a manual clock
 * and a counter in place of the engine's stop request. Lifecycle calls and state reads go through
 * the tunnel queue, while the fakes' callbacks are fired on the test thread and then waited for
 * with settle. The fixture's factory makes one fake per session and all fakes write to one call
 * list, so a test can check the number of sessions and the order of calls across a restart. A
 * table of failure cases then breaks the start at each step and expects the same stop sequence and
 * a lasting error text.
 */
#include "daemon/TunnelLifecycle.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/daemon/FakeTunnelResources.h"
#include "tests/daemon/system/FakeCommands.h"

namespace velmora {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testsupport::FakeTunnelResources;
using Phase = TunnelLifecycle::Phase;
using namespace std::chrono_literals;

// The last field asks for tunnel DNS. It is optional: SkipsTheDnsProxyWhenDnsIsOff expects nullopt
// to act like false.
const DaemonConfig withDns{true, 1082, {}, true};
const DaemonConfig noDns{true, 1082, {}, false};

// The lifecycle is declared last because its initializer uses the queue, the call list, the log
// and this; it is also the first member destroyed. The members are public so that the lambdas in
// the failure table can reach them.
class LifecycleTest : public testing::Test {
 public:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue =
      SerialQueue::create("velmora.daemon.tunnel", SerialQueue::Kind::dedicated, clock);
  // Shared by all fakes, so the teardown of one session and the checkSocks of the next appear in
  // one sequence.
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  // Holds a reference to every fake, so callbacks of a session can still be taken after the
  // lifecycle has dropped it. Its size is the number of sessions started.
  std::vector<std::shared_ptr<FakeTunnelResources>> made;
  std::vector<DaemonConfig> madeFor;
  // Applied to each new fake before the lifecycle uses it.
  std::function<void(FakeTunnelResources&)> configure = [](FakeTunnelResources&) {};
  // Atomic because the test thread reads it without going through the queue.
  std::atomic<int> stopRequests{0};
  testsupport::LogLines log;
  // The last argument counts stop requests and returns 1 but ends nothing, so a session whose
  // engine was started stays in stopping until the test fires engineExit.
  std::shared_ptr<TunnelLifecycle> lifecycle = TunnelLifecycle::create(
      queue,
      [this](const DaemonConfig& c) {
        auto r = std::make_shared<FakeTunnelResources>(calls);
        configure(*r);
        made.push_back(r);
        madeFor.push_back(c);
        return r;
      },
      log.logger(), [this] { return ++stopRequests, 1; });

  void TearDown() override {
    // The reference is dropped on the queue, and while the fixture members that the callbacks
    // reach through this still exist.
    queue->sync([this] { lifecycle.reset(); });
  }

  void apply(const DaemonConfig& c) {
    // The lifecycle must be called on its queue; capturing by reference works because sync returns
    // after the block has run.
    queue->sync([&] { lifecycle->apply(c); });
  }
  // Lets callbacks fired from the test thread reach the queue and run.
  void settle() {
    // The queue is serial, so when this empty block has run, the work queued before it has run
    // too.
    queue->sync([] {});
  }
  // Takes fractional seconds, so 9.9s becomes 9,900,000,000 ns. Settling afterwards lets timers
  // that came due run before the test looks at the result.
  void advance(std::chrono::duration<double> d) {
    clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    settle();
  }
  Phase phase() {
    return queue->sync([&] { return lifecycle->phase(); });
  }
  std::optional<std::string> lastError() {
    return queue->sync([&] { return lifecycle->lastError(); });
  }
  // Empties the list as it reads it, so each expectation covers just the calls since the last
  // take.
  std::vector<std::string> takeCalls() {
    return queue->sync([&] { return std::exchange(*calls, {}); });
  }
  // Needs an earlier apply that started a session, since back() on an empty vector is undefined.
  FakeTunnelResources& current() { return *made.back(); }

  // The comma runs settle after the callback, so the phase has already moved when this returns.
  // take copies the callback, which leaves it in place to be fired again.
  void socksReady() { current().take (&FakeTunnelResources::socksReady)(), settle(); }
  void socksFails(const std::string& t) {
    current().take (&FakeTunnelResources::socksFailure)(t), settle();
  }
  void dnsReady() { current().take (&FakeTunnelResources::dnsReady)(), settle(); }
  void dnsFails(const std::string& t) {
    current().take (&FakeTunnelResources::dnsFailure)(t), settle();
  }
  void engineReady() { current().take (&FakeTunnelResources::engineReady)(), settle(); }
  void engineExits(int32_t code) {
    current().take (&FakeTunnelResources::engineExit)(code), settle();
  }

  // Applies `c` and drives its session to `to`: checking, startingDNS, startingEngine or up.
  void driveTo(Phase to, const DaemonConfig& c) {
    // The ASSERT below leaves only this helper; the calling test carries on after a failure.
    apply(c);
    testsupport::driveTo(to, current(), [this] { settle(); });
    ASSERT_EQ(phase(), to);
  }
};

TEST_F(LifecycleTest, StartsThroughEveryPhaseWithDns) {
  apply(withDns);
  EXPECT_EQ(phase(), Phase::checking);
  EXPECT_THAT(takeCalls(), ElementsAre("checkSocks"));
  socksReady();
  EXPECT_EQ(phase(), Phase::startingDNS);
  // prepare runs within the handling of the SOCKS answer, so the test goes straight from checking
  // to startingDNS and never sees preparing.
  EXPECT_THAT(takeCalls(), ElementsAre("prepare", "startDNS"));
  dnsReady();
  EXPECT_EQ(phase(), Phase::startingEngine);
  EXPECT_THAT(takeCalls(), ElementsAre("startEngine"));
  engineReady();
  EXPECT_EQ(phase(), Phase::up);
  EXPECT_THAT(takeCalls(), ElementsAre("installRoutes", "installDNS"));
  EXPECT_THAT(
      log.snapshot(),
      ElementsAre("tunnel ready: SOCKS, DNS listener and HEV are ready; routes/DNS installed"));
  // One second past the 10 s start limit that the time-out cases below measure.
  advance(11s);
  EXPECT_EQ(phase(), Phase::up) << "the start-up time-out is cancelled once up";
}

TEST_F(LifecycleTest, SkipsTheDnsProxyWhenDnsIsOff) {
  for (const DaemonConfig& c : {noDns, DaemonConfig{true, 1082, {}, std::nullopt}}) {
    apply(c);
    socksReady();
    EXPECT_EQ(phase(), Phase::startingEngine);
    engineReady();
    EXPECT_EQ(phase(), Phase::up);
    EXPECT_THAT(takeCalls(), ElementsAre("checkSocks", "prepare", "startEngine", "installRoutes"));
    apply(DaemonConfig::disabled());
    engineExits(0);
    EXPECT_EQ(phase(), Phase::idle);
    // Drops the calls made by the stop, so the second pass of the loop starts with an empty list.
    takeCalls();
  }
}

// One way for a start or a running tunnel to fail. error is expected both as lastError and, after
// "ERROR: ", as the last log line; calls covers the whole session from checkSocks to teardown.
struct FailureCase {
  const char* name;
  std::function<void(FakeTunnelResources&)> configure;
  Phase from;                                 // where withDns is driven first
  std::function<void(LifecycleTest&)> drive;  // on from there
  std::string error;
  std::vector<std::string> calls;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class LifecycleFailure : public LifecycleTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(LifecycleFailure, StopsRecordsTheTextAndNeverRestarts) {
  // Must come before the first apply, because the factory runs configure when it makes the fake.
  configure = GetParam().configure;
  driveTo(GetParam().from, withDns);
  GetParam().drive(*this);
  EXPECT_EQ(phase(), Phase::idle);
  EXPECT_EQ(lastError(), GetParam().error);
  EXPECT_THAT(takeCalls(), ElementsAreArray(GetParam().calls));
  EXPECT_EQ(log.snapshot().back(), "ERROR: " + GetParam().error);
  advance(60s);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(phase(), Phase::idle);
  EXPECT_EQ(lastError(), GetParam().error) << "the text stays until the next start";
  // The same configuration is enough to clear a failure, although it changes nothing for a session
  // that is up.
  apply(withDns);
  EXPECT_EQ(lastError(), std::nullopt);
}

// Expected in full whatever step failed, even when no routes or DNS were installed yet. teardown
// is kept apart because it waits for a started engine to exit.
const std::vector<std::string> stopSteps = {"removeDNS", "restoreRoutes", "stopDNSProxy"};
// Takes a by value, so stopSteps stays unchanged. join(join({"checkSocks"}, stopSteps),
// {"teardown"}) gives checkSocks, removeDNS, restoreRoutes, stopDNSProxy, teardown.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
auto noChange = [](FakeTunnelResources&) {};

INSTANTIATE_TEST_SUITE_P(
    Steps, LifecycleFailure,
    testing::Values(
        FailureCase{
            "SocksCheck", noChange, Phase::checking,
            [](LifecycleTest& t) { t.socksFails("Local SOCKS proxy readiness timed out."); },
            "Local SOCKS proxy readiness timed out.",
            join(join({"checkSocks"}, stopSteps), {"teardown"})},
        FailureCase{"Prepare",
                    [](FakeTunnelResources& r) {
                      r.prepareError = "Failed to configure tunnel interface.";
                    },
                    Phase::checking, [](LifecycleTest& t) { t.socksReady(); },
                    "Failed to configure tunnel interface.",
                    join(join({"checkSocks", "prepare"}, stopSteps), {"teardown"})},
        FailureCase{"DnsProxyStart", noChange, Phase::startingDNS,
                    [](LifecycleTest& t) {
                      t.dnsFails("DNS listener: cannot bind 127.0.0.1:53 or :15353 (bind)");
                    },
                    "DNS listener: cannot bind 127.0.0.1:53 or :15353 (bind)",
                    join(join({"checkSocks", "prepare", "startDNS"}, stopSteps), {"teardown"})},
        FailureCase{"InstallRoutes",
                    [](FakeTunnelResources& r) {
                      r.routesError = "Cannot install route 0.0.0.0/1 (exit 2).";
                    },
                    Phase::startingEngine,
                    [](LifecycleTest& t) {
                      // The engine is already running when the routes fail, so the session asks it
                      // to stop and waits. The later exit with code 0 must not replace the route
                      // error.
                      t.engineReady();
                      EXPECT_EQ(t.phase(), Phase::stopping);
                      EXPECT_EQ(t.stopRequests.load(), 1);
                      t.engineExits(0);
                    },
                    "Cannot install route 0.0.0.0/1 (exit 2).",
                    join(join({"checkSocks", "prepare", "startDNS", "startEngine", "installRoutes"},
                              stopSteps),
                         {"teardown"})},
        FailureCase{"InstallDns",
                    [](FakeTunnelResources& r) {
                      r.dnsInstallError = "Cannot install system DNS configuration.";
                    },
                    Phase::startingEngine,
                    [](LifecycleTest& t) {
                      t.engineReady();
                      t.engineExits(0);
                    },
                    "Cannot install system DNS configuration.",
                    join(join({"checkSocks", "prepare", "startDNS", "startEngine", "installRoutes",
                               "installDNS"},
                              stopSteps),
                         {"teardown"})},
        FailureCase{"EngineExitsWhileStarting", noChange, Phase::startingEngine,
                    [](LifecycleTest& t) {
                      t.engineExits(-5);
                      EXPECT_EQ(t.stopRequests.load(), 0)
                          << "an exited engine needs no stop request";
                    },
                    "Tunnel engine exited (-5).",
                    join(join({"checkSocks", "prepare", "startDNS", "startEngine"}, stopSteps),
                         {"teardown"})},
        FailureCase{"EngineExitsWhileUp", noChange, Phase::up,
                    [](LifecycleTest& t) { t.engineExits(0); }, "Tunnel engine exited (0).",
                    join(join({"checkSocks", "prepare", "startDNS", "startEngine", "installRoutes",
                               "installDNS"},
                              stopSteps),
                         {"teardown"})},
        FailureCase{"TimeoutWhileChecking", noChange, Phase::checking,
                    [](LifecycleTest& t) {
                      t.advance(9.9s);
                      EXPECT_EQ(t.phase(), Phase::checking);
                      // 9.9 s and 0.1 s add up to exactly the 10 s limit, which shows that the
                      // time-out fires at the limit and not before.
                      t.advance(0.1s);
                      t.socksReady();  // a late answer of the abandoned session
                    },
                    "Tunnel startup timed out during checking.",
                    join(join({"checkSocks"}, stopSteps), {"teardown"})},
        FailureCase{"TimeoutWhileStartingDns", noChange, Phase::startingDNS,
                    [](LifecycleTest& t) {
                      t.advance(10s);
                      // Also a late answer: the expected calls hold no startEngine, so it must not
                      // move the abandoned session on.
                      t.dnsReady();
                    },
                    "Tunnel startup timed out during startingDNS.",
                    join(join({"checkSocks", "prepare", "startDNS"}, stopSteps), {"teardown"})},
        FailureCase{"TimeoutWhileStartingEngine", noChange, Phase::startingEngine,
                    [](LifecycleTest& t) {
                      // The engine was started but never reported ready, so the time-out still has
                      // to wait for its exit before teardown.
                      t.advance(10s);
                      EXPECT_EQ(t.phase(), Phase::stopping);
                      t.engineExits(0);
                    },
                    "Tunnel startup timed out during startingEngine.",
                    join(join({"checkSocks", "prepare", "startDNS", "startEngine"}, stopSteps),
                         {"teardown"})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, TheSameConfigurationTwiceChangesNothing) {
  driveTo(Phase::up, withDns);
  takeCalls();
  apply(withDns);
  EXPECT_EQ(phase(), Phase::up);
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(made.size(), 1u);
}

TEST_F(LifecycleTest, ADifferentPortRestartsWithFreshResources) {
  driveTo(Phase::up, withDns);
  takeCalls();
  DaemonConfig other = withDns;
  other.socksPort = 1090;
  apply(other);
  EXPECT_EQ(phase(), Phase::stopping);
  EXPECT_EQ(stopRequests.load(), 1);
  EXPECT_THAT(takeCalls(), ElementsAreArray(stopSteps));
  engineExits(0);
  EXPECT_EQ(phase(), Phase::checking);
  // The old session is torn down before the new one makes its first call.
  EXPECT_THAT(takeCalls(), ElementsAre("teardown", "checkSocks"));
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(madeFor.back(), other);
}

TEST_F(LifecycleTest, DisableWhileCheckingFinishesAtOnceAndIgnoresTheLateAnswer) {
  apply(withDns);
  auto firstReady = current().take(&FakeTunnelResources::socksReady);
  apply(DaemonConfig::disabled());
  EXPECT_EQ(phase(), Phase::idle);
  // No engine was started, so there is nothing to ask to stop and the session reaches idle within
  // apply.
  EXPECT_EQ(stopRequests.load(), 0);
  firstReady();
  settle();
  EXPECT_THAT(takeCalls(),
              ElementsAre("checkSocks", "removeDNS", "restoreRoutes", "stopDNSProxy", "teardown"));
  EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(LifecycleTest, AnEngineReadyAfterTheStopBeganGetsTheStopRequestAgain) {
  driveTo(Phase::startingEngine, withDns);
  apply(DaemonConfig::disabled());
  EXPECT_EQ(stopRequests.load(), 1);
  // The first request came while the engine was still starting, so it is repeated once the engine
  // reports ready, and the count goes from 1 to 2.
  engineReady();
  EXPECT_EQ(stopRequests.load(), 2);
  EXPECT_EQ(phase(), Phase::stopping);
  engineExits(0);
  EXPECT_EQ(phase(), Phase::idle);
}

TEST_F(LifecycleTest, AStuckEngineReportsAndThenRestartsTheDesiredConfiguration) {
  driveTo(Phase::up, withDns);
  apply(DaemonConfig::disabled());
  advance(4.9s);
  EXPECT_EQ(lastError(), std::nullopt);
  // Completes 5 s of stopping. The error is reported, but the phase stays at stopping until the
  // engine really exits.
  advance(0.1s);
  EXPECT_EQ(phase(), Phase::stopping);
  EXPECT_EQ(lastError(),
            "Tunnel engine is still stopping; host routes and DNS have been restored.");
  EXPECT_EQ(log.snapshot().back(),
            "ERROR: Tunnel engine is still stopping; host routes and DNS have been restored.");
  apply(withDns);  // only the desired configuration changes while stopping
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(phase(), Phase::stopping);
  engineExits(0);
  EXPECT_EQ(phase(), Phase::checking);
  EXPECT_EQ(made.size(), 2u);
}

TEST_F(LifecycleTest, TheSameConfigurationAppliedWhileStoppingStartsAfterTheStop) {
  driveTo(Phase::up, noDns);
  DaemonConfig other = noDns;
  other.socksPort = 2000;
  apply(other);
  // Equal to the configuration of the session being stopped, yet it must not count as no change: a
  // new session has to follow the stop.
  apply(noDns);  // back to the running session's configuration, while stopping
  EXPECT_EQ(phase(), Phase::stopping);
  engineExits(0);
  EXPECT_EQ(phase(), Phase::checking);
  EXPECT_EQ(madeFor.back(), noDns);
}

TEST_F(LifecycleTest, CallbacksOfARetiredSessionAreIgnored) {
  driveTo(Phase::up, noDns);
  auto oldExit = current().take(&FakeTunnelResources::engineExit);
  auto oldReady = current().take(&FakeTunnelResources::engineReady);
  DaemonConfig other = noDns;
  other.socksPort = 2000;
  apply(other);
  // This first exit is still valid: it ends the stop and starts the second session. The same
  // callback fired again below belongs to a retired session, so exit code 3 must neither stop the
  // new one nor set an error.
  oldExit(0);
  settle();
  ASSERT_EQ(made.size(), 2u);
  takeCalls();
  oldExit(3);
  oldReady();
  settle();
  EXPECT_EQ(phase(), Phase::checking);
  EXPECT_TRUE(takeCalls().empty());
  EXPECT_EQ(lastError(), std::nullopt);
}

TEST_F(LifecycleTest, ApplyOffTheTunnelQueueStopsTheProcess) {
  // The threadsafe style runs the death test in a freshly started copy of the test program, since
  // the queue may have its own thread, which a plain fork would not carry over.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(lifecycle->apply(withDns), "off the tunnel queue");
}

}  // namespace
}  // namespace velmora
