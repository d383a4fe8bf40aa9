// The daemon crashes and its service manager starts it again under a connected
// application: capture comes back by itself, without a word from the user.
#include <gtest/gtest.h>

#include "tests/connection/ConnectionWorld.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::modeltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the panel shows as connected.
bool connected(AppModel& m) {
  // Each of these reads the model directly, so the test hands this function to world.onMain
  // instead of calling it itself.
  return m.isForwarding() && m.transportReady() && m.daemon().isUp() && m.daemon().fullCapture();
}

std::string journalText(const ConnectionWorld& world) {
  std::string text;
  for (const auto& e : world.journal.entries()) text += e + "\n";
  return text;
}

TEST(DaemonRestartEndToEnd, CaptureComesBackAfterTheDaemonIsKilledAndStartedAgain) {
  ConnectionWorld world;
  VELMORA_WORLD_OR_SKIP(world);
  // Taken before connect(), so the wait for "model sees daemon up" covers whatever the connect
  // sets off.
  const auto start = Clock::now();
  world.onMain([](AppModel& m) { m.connect(); });
  ASSERT_TRUE(world.waitPhase("up")) << world.daemonLog();
  ASSERT_TRUE(world.journal.waitFor("model sees daemon up", start)) << journalText(world);
  ASSERT_TRUE(world.curlPage(10).succeeded());

  // The second round matters as much as the first: capture that came back after one restart must
  // be restored again after the next.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    // In round two the journal already holds "model sees daemon down" from round one; waiting from
    // this moment keeps that old entry from satisfying the wait.
    const auto killed = Clock::now();
    world.killDaemon();
    ASSERT_TRUE(world.journal.waitFor("model sees daemon down", killed)) << journalText(world);
    // Its tunnel went with it: the computer's traffic is no longer captured.
    EXPECT_TRUE(testing::waitUntil(
        [&] { return world.routes().find("0.0.0.0/1") == std::string::npos; }, 10s))
        << world.routes();

    ASSERT_TRUE(world.startDaemon()) << world.failure();
    // Taken once startDaemon() has returned, so the printed milliseconds leave out the time the
    // start itself took.
    const auto restarted = Clock::now();
    const auto up = world.waitPhase("up", 30s);
    // This has to be fatal, because *up is dereferenced below to work out the duration.
    ASSERT_TRUE(up) << "capture did not come back\n" << journalText(world) << world.daemonLog();
    EXPECT_TRUE(world.journal.waitFor("model sees daemon up", restarted, 30s))
        << journalText(world);
    std::printf(
        "capture back %lld ms after the daemon was started again\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*up - restarted).count()));

    EXPECT_TRUE(world.journal.waitFor(
        "[xpc] daemon reached again — sending capture on port 1082 again", restarted))
        << journalText(world);

    const auto page = world.curlPage(10);
    EXPECT_TRUE(page.succeeded()) << page.err << world.daemonLog();
    EXPECT_EQ(page.out, ConnectionWorld::page);
    // Stricter than the check after the kill: the route must be there and also lead into a utun
    // interface.
    EXPECT_NE(world.routes().find("0.0.0.0/1 dev utun"), std::string::npos) << world.routes();
    EXPECT_TRUE(testing::waitUntil([&] { return world.onMain(connected); }, 10s));
  }
}

}  // namespace
}  // namespace velmora::modeltest
