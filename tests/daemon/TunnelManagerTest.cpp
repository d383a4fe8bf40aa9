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

const nlohmann::json enableRequest = {{"enabled", true},
                                      {"socksPort", 1082},
                                      {"scopedRoutes", nlohmann::json::array()},
                                      {"dns", true}};
const nlohmann::json disableRequest = {{"enabled", false},
                                       {"socksPort", 1082},
                                       {"scopedRoutes", nlohmann::json::array()},
                                       {"dns", false}};

class TunnelManagerTest : public testing::Test {
 public:
  testsupport::TempDir dir;
  std::shared_ptr<std::vector<std::string>> calls = std::make_shared<std::vector<std::string>>();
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
    manager->queue()->sync([] {});
  }
  void settle() {
    manager->queue()->sync([] {});
  }
  // The capture request as the control connection hands it over: one that does not
  // decode is refused before the manager sees it.
  bool apply(ControlClientId client, const nlohmann::json& request) {
    const auto config = decodeCaptureRequest(request.dump());
    return config && manager->applyConfig(client, *config);
  }
  // The status object as it goes out on the control socket.
  nlohmann::json status() {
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
  void fire(TunnelResources::Ready FakeTunnelResources::*cb) {
    made.back()->take(cb)();
    settle();
  }
};

nlohmann::json idleStatus(const std::string& error = "") {
  return {{"up", false},          {"phase", "idle"}, {"error", error},
          {"utun", ""},           {"socksPort", 0},  {"scopedRoutes", nlohmann::json::array()},
          {"fullCapture", false}, {"dns", false},    {"pid", getpid()}};
}

struct StatusCase {
  const char* name;
  std::function<void(TunnelManagerTest&)> drive;
  nlohmann::json expected;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class TunnelManagerStatus : public TunnelManagerTest,
                            public testing::WithParamInterface<StatusCase> {};

TEST_P(TunnelManagerStatus, HasExactlyTheNineKeys) {
  GetParam().drive(*this);
  settle();
  EXPECT_EQ(status(), GetParam().expected);
}

nlohmann::json withChanges(nlohmann::json base, const nlohmann::json& changes) {
  base.update(changes);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    States, TunnelManagerStatus,
    testing::Values(StatusCase{"Idle", [](TunnelManagerTest&) {}, idleStatus()},
                    StatusCase{"Checking", [](TunnelManagerTest& t) { t.apply(1, enableRequest); },
                               withChanges(idleStatus(), {{"phase", "checking"}})},
                    StatusCase{"StartingEngineShowsTheInterfaceButNoSession",
                               [](TunnelManagerTest& t) {
                                 t.apply(1, enableRequest);
                                 t.settle();
                                 t.fire(&FakeTunnelResources::socksReady);
                                 t.fire(&FakeTunnelResources::dnsReady);
                               },
                               withChanges(idleStatus(),
                                           {{"phase", "startingEngine"}, {"utun", "utun7"}})},
                    StatusCase{"UpFullCaptureWithDns",
                               [](TunnelManagerTest& t) {
                                 t.apply(1, enableRequest);
                                 t.settle();
                                 t.fire(&FakeTunnelResources::socksReady);
                                 t.fire(&FakeTunnelResources::dnsReady);
                                 t.fire(&FakeTunnelResources::engineReady);
                               },
                               withChanges(idleStatus(), {{"up", true},
                                                          {"phase", "up"},
                                                          {"utun", "utun7"},
                                                          {"socksPort", 1082},
                                                          {"fullCapture", true},
                                                          {"dns", true}})},
                    StatusCase{"UpScopedWithoutDnsKey",
                               [](TunnelManagerTest& t) {
                                 t.apply(1, {{"enabled", true},
                                             {"socksPort", 1090},
                                             {"scopedRoutes", {"10.0.0.0/8"}}});
                                 t.settle();
                                 t.fire(&FakeTunnelResources::socksReady);
                                 t.fire(&FakeTunnelResources::engineReady);
                               },
                               withChanges(idleStatus(), {{"up", true},
                                                          {"phase", "up"},
                                                          {"utun", "utun7"},
                                                          {"socksPort", 1090},
                                                          {"scopedRoutes", {"10.0.0.0/8"}}})},
                    StatusCase{"AfterAFailureTheTextStays",
                               [](TunnelManagerTest& t) {
                                 t.apply(1, enableRequest);
                                 t.settle();
                                 t.made.back()->take (&FakeTunnelResources::socksFailure)(
                                     "Local SOCKS proxy did not accept the handshake.");
                               },
                               idleStatus("Local SOCKS proxy did not accept the handshake.")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelManagerTest, RefusedRequestsChangeNothing) {
  ASSERT_TRUE(apply(1, enableRequest));
  settle();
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
  ASSERT_TRUE(apply(1, enableRequest));
  settle();
  std::promise<void> release;
  std::promise<void> holding;
  manager->queue()->async([&] {
    holding.set_value();
    release.get_future().wait();
  });
  holding.get_future().wait();
  EXPECT_EQ(status()["phase"], "checking");
  release.set_value();
  settle();
}

}  // namespace
}  // namespace velmora
