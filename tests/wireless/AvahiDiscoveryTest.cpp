// The Avahi backing of service discovery against real avahi-daemons, as root in
// private namespaces (see WirelessWorld).
#include <gtest/gtest.h>

#include "platform/discovery/AvahiServiceDiscovery.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/wireless/WirelessWorld.h"

namespace velmora::wirelesstest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the handlers saw, from the main queue.
struct Seen {
  // Guards the vectors below: the handlers fill them on the main queue while the test's own thread
  // polls them.
  std::mutex mutex;
  std::vector<std::string> states;
  std::vector<std::vector<BrowseResult>> results;
  std::vector<std::string> renames;

  // Searches the whole history, so a state that came and went between two polls still counts. The
  // prefix lets "waiting(" match whatever reason follows the bracket. An old entry matches too, so
  // a second wait for the same state has to look at the newest entry instead.
  bool hasState(const std::string& prefix) {
    std::lock_guard lock(mutex);
    for (const auto& s : states) {
      if (s.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // Copies the newest report out under the lock. Empty means either no report yet or a report of
  // nothing, so callers check the size before they index it.
  std::vector<BrowseResult> last() {
    std::lock_guard lock(mutex);
    return results.empty() ? std::vector<BrowseResult>{} : results.back();
  }
};

WirelessWorld::Options oneLink(bool discovery) {
  WirelessWorld::Options o;
  o.links = {{"lan0", "10.77.0.1/24", "10.77.0.2/24"}};
  o.discovery = discovery;
  return o;
}

TEST(AvahiDiscovery, WaitsForAnAbsentDaemonThenBrowsesAndResolves) {
  WirelessWorld world(oneLink(false));
  VELMORA_WORLD_OR_SKIP(world);
  auto discovery = AvahiServiceDiscovery::create(world.mainQueue, [](const std::string&) {});
  Seen seen;
  // The handlers hold `seen` by reference; it is declared before the browser and so is destroyed
  // after it.
  auto browser = discovery->browse(
      "_velmoramux._tcp", "",
      [&](const DiscoveryState& s) {
        std::lock_guard lock(seen.mutex);
        seen.states.push_back(s.toString());
      },
      [&](const std::vector<BrowseResult>& r) {
        std::lock_guard lock(seen.mutex);
        seen.results.push_back(r);
      });
  ASSERT_TRUE(testing::waitUntil([&] { return seen.hasState("waiting("); })) << "no bus, no daemon";

  ASSERT_TRUE(world.startDiscovery()) << world.failure();
  ASSERT_TRUE(world.publish("pub", "_velmoramux._tcp", 7001)) << world.failure();
  // State and results arrive through separate handlers, so one predicate waits for both.
  ASSERT_TRUE(
      testing::waitUntil([&] { return seen.hasState("ready") && seen.last().size() == 1; }, 30s));
  const auto found = seen.last()[0];
  EXPECT_EQ(found.service.name, "Velmora");
  EXPECT_EQ(found.service.type, "_velmoramux._tcp");
  // Seen over IPv4 and IPv6: one interface in the result.
  ASSERT_EQ(found.interfaces.size(), 1u);
  EXPECT_EQ(found.interfaces[0].name, "lan0");

  // The answer comes through a callback, and the promise carries it to this thread. The callback
  // may run once: a second set_value would throw.
  std::promise<Result<NetworkEndpoint, std::error_code>> resolved;
  discovery->resolve(found.service, "lan0", IPVersion::v6,
                     [&](Result<NetworkEndpoint, std::error_code> r) { resolved.set_value(r); });
  auto future = resolved.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto endpoint = future.get();
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(endpoint->port, 7001);
  // A link-local IPv6 address is ambiguous without its interface, hence the %lan0 scope on the
  // host.
  EXPECT_EQ(endpoint->host, world.phoneLinkLocal("lan0") + "%lan0");

  // The daemon goes away and comes back: the browser waits, keeps what it knew, and
  // reports afresh once the new daemon has seen the network.
  const size_t statesBefore = [&] {
    // The browser already reported waiting at the start, so hasState("waiting(") would be true at
    // once. Growth past this count, with a waiting entry at the back, proves a new one.
    std::lock_guard lock(seen.mutex);
    return seen.states.size();
  }();
  world.stopComputerAvahi();
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(seen.mutex);
    return seen.states.size() > statesBefore && seen.states.back().rfind("waiting(", 0) == 0;
  }));
  EXPECT_EQ(seen.last().size(), 1u);
  // The retained result already has size 1, so a longer list of reports is what shows a fresh one
  // after the restart.
  const size_t reportsBefore = [&] {
    std::lock_guard lock(seen.mutex);
    return seen.results.size();
  }();
  ASSERT_TRUE(world.startComputerAvahi()) << world.failure();
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard lock(seen.mutex);
        return seen.states.back() == "ready" && seen.results.size() > reportsBefore;
      },
      30s));
  ASSERT_EQ(seen.last().size(), 1u);
  EXPECT_EQ(seen.last()[0].interfaces, found.interfaces);

  // Withdrawn: it leaves the set once both protocols have removed it.
  world.stopOnPhone("pub");
  ASSERT_TRUE(testing::waitUntil([&] { return seen.last().empty(); }, 20s));
  browser->cancel();
}

TEST(AvahiDiscovery, ATakenNameIsReplacedByTheNextAlternative) {
  WirelessWorld world(oneLink(true));
  VELMORA_WORLD_OR_SKIP(world);
  ASSERT_TRUE(
      world.startOnPhone("taken", {"avahi-publish", "-s", "VelmoraMac", "_qxrevt._tcp", "7100"}));
  // The phone's registration has to be settled first; otherwise the name might still be free when
  // the computer asks for it, and no rename would follow.
  ASSERT_TRUE(world.waitPhoneOutput("taken", "Established under name"));
  testing::LogCapture log;
  auto discovery = AvahiServiceDiscovery::create(world.mainQueue, log.sink());
  Seen seen;
  auto advertisement = discovery->advertise(
      ServiceName{"VelmoraMac", "_qxrevt._tcp", ""}, 7200, {"lan0"},
      [&](const DiscoveryState& s) {
        std::lock_guard lock(seen.mutex);
        seen.states.push_back(s.toString());
      },
      [&](const std::string& name) {
        std::lock_guard lock(seen.mutex);
        seen.renames.push_back(name);
      });
  ASSERT_TRUE(testing::waitUntil([&] { return seen.hasState("ready"); }, 30s));
  {
    std::lock_guard lock(seen.mutex);
    // Comparing the whole vector also rules out a second rename on the way to ready.
    ASSERT_EQ(seen.renames, std::vector<std::string>{"VelmoraMac #2"});
  }
  EXPECT_TRUE(log.contains(
      "[Discovery] the name \"VelmoraMac\" of _qxrevt._tcp is taken on this network; advertising "
      "as \"VelmoraMac #2\""));
  // The escapes are decimal character codes: space is 32 and # is 35, so "VelmoraMac #2" prints as
  // VelmoraMac\032\0352, where the last 2 is the name's own digit.
  const auto browsed = world.onPhone({"avahi-browse", "-pt", "_qxrevt._tcp"}, 15s);
  // avahi-browse's parsable form escapes the space and the "#".
  EXPECT_NE(browsed.out.find("VelmoraMac\\032\\0352"), std::string::npos) << browsed.out;
  advertisement->cancel();
}

}  // namespace
}  // namespace velmora::wirelesstest
