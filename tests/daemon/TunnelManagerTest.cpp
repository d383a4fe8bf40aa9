/*
 * Runs a TunnelManager against fake tunnel resources and checks the status it reports, which
 * client owns the tunnel, and that it still answers while its queue is busy. Requests start as
 * JSON, are decoded and then reach applyConfig; the lifecycle moves on the manager's own queue, so
 * a test calls settle() before it looks at the outcome. The fakes kept in `made` let a test push a
 * session from phase to phase. Outcomes are read back through the encoded status reply, the owner
 * and the captured log.
 */
#include "daemon/TunnelManager.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "daemon/contract/ControlMessage.h"
#include "daemon/system/DaemonLog.h"
#include "tests/daemon/FakeTunnelResources.h"
#include "tests/daemon/LogCapture.h"

namespace velmora {
namespace {

using testsupport::FakeTunnelResources;
using Phase = TunnelLifecycle::Phase;

const nlohmann::json enableRequest = {{"enabled", true},
                                      {"socksPort", 1082},
                                      {"scopedRoutes", nlohmann::json::array()},
                                      {"dns", true}};
const nlohmann::json disableRequest = {{"enabled", false},
                                       {"socksPort", 1082},
                                       {"scopedRoutes", nlohmann::json::array()},
                                       {"dns", false}};

// Everything is public because the drive functions in the case tables are plain lambdas, not
// members, and reach into the fixture through a TunnelManagerTest&.
class TunnelManagerTest : public testing::Test {
 public:
  testsupport::TempDir dir;
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
  // One entry for each makeResources call, oldest first: back() belongs to the newest session and
  // size() tells how many were built. The vector shares ownership, so a test can still use a fake
  // the manager has let go.
  std::vector<std::shared_ptr<FakeTunnelResources>> made;
  std::shared_ptr<TunnelManager> manager;
  testsupport::LogCapture log;

  void SetUp() override {
    TunnelManager::Options options;
    options.makeResources = [this](const DaemonConfig&) {
      auto r = std::make_shared<FakeTunnelResources>(calls);
      made.push_back(r);
      return r;
    };
    options.requestEngineStop = [] { return 1; };
    manager = TunnelManager::create(options);
  }
  void TearDown() override {
    // Lets work that is already queued finish while the fixture's members still exist, since
    // makeResources holds `this`.
    manager->queue()->sync([] {});
  }
  // An empty block run with sync returns only once the blocks queued before it are done, so state
  // read afterwards includes their effects.
  void settle() {
    manager->queue()->sync([] {});
  }
  // The capture request as the control connection hands it over: one that does not
  // decode is refused before the manager sees it.
  bool apply(ControlClientId client, const nlohmann::json& request) {
    // False covers both refusals: a request that does not decode and one applyConfig turns down.
    // The && keeps an empty config from being dereferenced.
    const auto config = decodeCaptureRequest(request.dump());
    return config && manager->applyConfig(client, *config);
  }
  // The status object as it goes out on the control socket.
  nlohmann::json status() {
    // The callback may run on another thread; get() blocks until it has set the value, so `p` is
    // still there when the callback uses its reference.
    std::promise<std::optional<DaemonStatus>> p;
    manager->status([&](std::optional<DaemonStatus> s) { p.set_value(std::move(s)); });
    const auto reply = encodeControlMessage(StatusReply{1, p.get_future().get()});
    return nlohmann::json::parse(reply)["status"];
  }
  std::optional<ControlClientId> owner() {
    return manager->queue()->sync([&] { return manager->owner(); });
  }
  size_t orphanLines() {
    return log.count("[xpc] controlling app is gone — disabling the orphaned tunnel");
  }
  // Sends `request` as client 1 and drives its session to `to`: checking, startingDNS,
  // startingEngine or up.
  void driveTo(Phase to, const nlohmann::json& request = enableRequest) {
    ASSERT_TRUE(apply(1, request));
    // The queued work must be done before made.back() is read: back() on an empty vector is
    // undefined.
    settle();
    testsupport::driveTo(to, *made.back(), [this] { settle(); });
  }
  // The status the tunnel queue built while it prepared, where a case asked for it.
  std::optional<nlohmann::json> builtWhilePreparing;
};

// The pid is this process's own, because the manager runs inside the test.
nlohmann::json idleStatus(const std::string& error = "") {
  return {{"up", false},          {"phase", "idle"}, {"error", error},
          {"utun", ""},           {"socksPort", 0},  {"scopedRoutes", nlohmann::json::array()},
          {"fullCapture", false}, {"dns", false},    {"pid", getpid()}};
}

// The status in each phase: the phase by its text, and the keys that then differ from an
// idle daemon's. Preparing is one step on the tunnel queue, so no status request sees it
// (the published status still says checking); the status the queue builds meanwhile does.
struct StatusCase {
  const char* name;
  std::function<void(TunnelManagerTest&)> drive;
  const char* phase;
  nlohmann::json changes;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class TunnelManagerStatus : public TunnelManagerTest,
                            public testing::WithParamInterface<StatusCase> {};

// update() replaces whole top-level values and adds missing keys. It also turns a null base into
// an object, which the status cases that give {} as their changes rely on: null with a phase of
// checking becomes an object with that one key.
nlohmann::json withChanges(nlohmann::json base, const nlohmann::json& changes) {
  base.update(changes);
  return base;
}

TEST_P(TunnelManagerStatus, HasExactlyTheNineKeys) {
  GetParam().drive(*this);
  settle();
  const auto shown = builtWhilePreparing ? *builtWhilePreparing : status();
  // Whole objects are compared, so an extra key fails as surely as a missing or wrong one. The
  // phase is laid over the case's changes first, and both over the idle status.
  EXPECT_EQ(shown, withChanges(idleStatus(),
                               withChanges(GetParam().changes, {{"phase", GetParam().phase}})));
}

INSTANTIATE_TEST_SUITE_P(
    States, TunnelManagerStatus,
    testing::Values(
        StatusCase{"Idle", [](TunnelManagerTest&) {}, "idle", {}},
        StatusCase{
            "Checking", [](TunnelManagerTest& t) { t.driveTo(Phase::checking); }, "checking", {}},
        StatusCase{"PreparingOnlyOnTheTunnelQueue",
                   [](TunnelManagerTest& t) {
                     t.driveTo(Phase::checking);
                     // The hook goes in after checking, when the fake exists, and before the drive
                     // to startingDNS, the stretch in which preparing runs.
                     t.made.back()->duringPrepare = [&t] {
                       t.builtWhilePreparing = nlohmann::json::parse(
                           encodeControlMessage(StatusReply{1, t.manager->statusJSON()}))["status"];
                       EXPECT_EQ(t.manager->latestStatus().phase, "checking");
                     };
                     testsupport::driveTo(Phase::startingDNS, *t.made.back(), [&t] { t.settle(); });
                   },
                   "preparing",
                   {{"utun", "utun7"}}},
        StatusCase{"StartingDNS",
                   [](TunnelManagerTest& t) { t.driveTo(Phase::startingDNS); },
                   "startingDNS",
                   {{"utun", "utun7"}}},
        StatusCase{"StartingEngineShowsTheInterfaceButNoSession",
                   [](TunnelManagerTest& t) { t.driveTo(Phase::startingEngine); },
                   "startingEngine",
                   {{"utun", "utun7"}}},
        StatusCase{"UpFullCaptureWithDns",
                   [](TunnelManagerTest& t) { t.driveTo(Phase::up); },
                   "up",
                   {{"up", true},
                    {"utun", "utun7"},
                    {"socksPort", 1082},
                    {"fullCapture", true},
                    {"dns", true}}},
        StatusCase{"UpScopedWithoutDnsKey",
                   [](TunnelManagerTest& t) {
                     // The request has no dns key and names a route, so dns and fullCapture both
                     // stay at the idle status's false.
                     t.driveTo(Phase::up, {{"enabled", true},
                                           {"socksPort", 1090},
                                           {"scopedRoutes", {"10.0.0.0/8"}}});
                   },
                   "up",
                   {{"up", true},
                    {"utun", "utun7"},
                    {"socksPort", 1090},
                    {"scopedRoutes", {"10.0.0.0/8"}}}},
        StatusCase{"StoppingShowsTheInterfaceButNoSession",
                   [](TunnelManagerTest& t) {
                     t.driveTo(Phase::up);
                     // Nothing drives the fake on after the disable, so the session is seen
                     // resting in stopping. The owner cases disable during checking instead and
                     // find the phase idle after settle().
                     ASSERT_TRUE(t.apply(1, disableRequest));
                   },
                   "stopping",
                   {{"utun", "utun7"}}},
        StatusCase{"AfterAFailureTheTextStays",
                   [](TunnelManagerTest& t) {
                     t.driveTo(Phase::checking);
                     t.made.back()->take (&FakeTunnelResources::socksFailure)(
                         "Local SOCKS proxy did not accept the handshake.");
                   },
                   "idle",
                   {{"error", "Local SOCKS proxy did not accept the handshake."}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The bad requests come from client 2, so an accepted one would show: the owner would no longer be
// 1, and those with enabled false would end the checking phase. One prefix length is 33, past the
// 32 bits of an IPv4 address.
TEST_F(TunnelManagerTest, RefusedRequestsChangeNothing) {
  driveTo(Phase::checking);
  for (const nlohmann::json& bad :
       {nlohmann::json("x"),
        nlohmann::json(
            {{"enabled", "true"}, {"socksPort", 1}, {"scopedRoutes", nlohmann::json::array()}}),
        nlohmann::json({{"enabled", false}, {"socksPort", 1082}, {"scopedRoutes", {"-net"}}}),
        nlohmann::json(
            {{"enabled", false}, {"socksPort", 1082}, {"scopedRoutes", {"10.0.0.0/33"}}})}) {
    EXPECT_FALSE(apply(2, bad)) << bad;
  }
  settle();
  EXPECT_EQ(owner(), 1u);
  EXPECT_EQ(status()["phase"], "checking");
  EXPECT_EQ(made.size(), 1u);
}

// The owner rule, as steps of (client, what it does).
enum class Act { enable, enableOtherPort, disable, gone };
struct OwnerCase {
  const char* name;
  std::vector<std::pair<ControlClientId, Act>> steps;
  std::optional<ControlClientId> owner;
  const char* phase;
  size_t orphanLines;
};

void PrintTo(const OwnerCase& c, std::ostream* os) {
  *os << c.name;
}

class TunnelManagerOwner : public TunnelManagerTest,
                           public testing::WithParamInterface<OwnerCase> {};

TEST_P(TunnelManagerOwner, FollowsTheLastEnablingConnection) {
  for (const auto& [client, act] : GetParam().steps) {
    switch (act) {
      case Act::enable:
        ASSERT_TRUE(apply(client, enableRequest));
        break;
      case Act::enableOtherPort:
        ASSERT_TRUE(apply(client, withChanges(enableRequest, {{"socksPort", 2000}})));
        break;
      case Act::disable:
        ASSERT_TRUE(apply(client, disableRequest));
        break;
      case Act::gone:
        // Only the owner's departure matters. After enable by 1, enable by 2 and gone 1, the owner
        // is already 2, so the phase stays checking and no orphan line is logged. When 1 goes
        // twice, the second call finds no owner and the count stays 1.
        manager->clientGone(client);
        break;
    }
    settle();
  }
  EXPECT_EQ(owner(), GetParam().owner);
  EXPECT_EQ(status()["phase"], GetParam().phase);
  EXPECT_EQ(orphanLines(), GetParam().orphanLines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelManagerOwner,
    testing::Values(
        OwnerCase{"SecondEnablerTakesOver",
                  {{1, Act::enable}, {2, Act::enable}, {1, Act::gone}},
                  2,
                  "checking",
                  0},
        OwnerCase{"AnyDisableClearsTheOwner",
                  {{1, Act::enable}, {2, Act::disable}, {1, Act::gone}},
                  std::nullopt,
                  "idle",
                  0},
        OwnerCase{
            "OwnerGoneSwitchesOff", {{1, Act::enable}, {1, Act::gone}}, std::nullopt, "idle", 1},
        OwnerCase{
            "OtherClientGoneChangesNothing", {{1, Act::enable}, {2, Act::gone}}, 1, "checking", 0},
        OwnerCase{"TakeoverWithAnotherPort",
                  {{1, Act::enable}, {2, Act::enableOtherPort}, {1, Act::gone}},
                  2,
                  "checking",
                  0},
        OwnerCase{"OwnerGoneTwiceLogsOnce",
                  {{1, Act::enable}, {1, Act::gone}, {1, Act::gone}},
                  std::nullopt,
                  "idle",
                  1}),
    [](const auto& info) { return std::string(info.param.name); });

// A lifecycle step may hold the tunnel queue a while (many routes, a slow tool): the
// status is answered meanwhile, with what the queue last left.
TEST_F(TunnelManagerTest, StatusIsAnsweredWhileTheTunnelQueueIsBusy) {
  driveTo(Phase::checking);
  std::promise<void> release;
  std::promise<void> holding;
  manager->queue()->async([&] {
    holding.set_value();
    release.get_future().wait();
  });
  // Makes sure the block occupies the queue before the status is asked for; otherwise the reply
  // could come while the queue is idle and prove nothing.
  holding.get_future().wait();
  // If the status had to wait for the queue, this would hang, as the release comes only
  // afterwards. EXPECT rather than ASSERT matters too: an early return would destroy the promises
  // the queued block still refers to.
  EXPECT_EQ(status()["phase"], "checking");
  release.set_value();
  // Waits for the block to end before the two promises it captured by reference go out of scope.
  settle();
}

}  // namespace
}  // namespace velmora
