// The forwarder's balanced open, load release, counters, stop and notification rule.
#include <thread>

#include "tests/socks/ForwarderHarness.h"
#include "tests/support/Wait.h"

namespace velmora::sockstest {
namespace {

SOCKSTEST_CASES_BY_NAME()

const Bytes dest = socksIPv4(10, 0, 0, 1, 80);

// One step of a balancing scenario: open a client (expecting its SYN on `conduit`), or close
// the client opened at step `close`.
struct Step {
  std::optional<std::size_t> conduit;
  // An index into the case's steps, which is also the index into the test's clients.
  std::optional<std::size_t> close;
  std::int64_t tieBreakerAfter;
};
Step open(std::size_t conduit, std::int64_t tie) {
  return {conduit, std::nullopt, tie};
}
Step closeClient(std::size_t step, std::int64_t tie) {
  return {std::nullopt, step, tie};
}

struct BalanceCase {
  const char* name;
  std::size_t conduits;
  std::vector<std::size_t> notReady;
  std::vector<Step> steps;
  std::vector<std::int64_t> loadsAfter;
};

class Balancing : public ::testing::TestWithParam<BalanceCase> {};

TEST_P(Balancing, OpensOnTheLeastLoadedConduit) {
  const auto& c = GetParam();
  ForwarderHarness h(c.conduits, false);
  for (auto i : c.notReady) h.conduits[i]->ready = false;
  ASSERT_TRUE(h.start());
  struct Client {
    std::optional<TestSocket> socket;
    std::size_t conduit = 0;
    std::uint32_t streamID = 0;
  };
  std::vector<Client> clients;
  std::vector<std::size_t> syns(c.conduits, 0);
  for (std::size_t s = 0; s < c.steps.size(); ++s) {
    const Step& step = c.steps[s];
    clients.emplace_back();
    if (step.conduit) {
      Client& client = clients.back();
      client.socket.emplace(h.connectRequest(dest));
      client.conduit = *step.conduit;
      auto syn = h.conduits[client.conduit]->waitForFrame(MuxFrameType::syn, syns[client.conduit]);
      ASSERT_TRUE(syn) << "step " << s << ": no SYN on conduit " << client.conduit;
      ++syns[client.conduit];
      client.streamID = syn->streamID;
      for (std::size_t i = 0; i < c.conduits; ++i) {
        EXPECT_EQ(h.conduits[i]->count(MuxFrameType::syn), syns[i]) << "step " << s;
      }
      h.conduits[client.conduit]->feed(muxtest::synAckOk(client.streamID));
      h.settle();
      ASSERT_EQ(client.socket->readUpTo(10).size(), 10u);
    } else {
      // The phone ends the stream; the bridge then ends its client connection.
      Client& client = clients.at(*step.close);
      const auto before = h.forwarder->activeConnections();
      h.conduits[client.conduit]->feed(muxtest::rst(client.streamID));
      EXPECT_TRUE(client.socket->atEnd());
      client.socket.reset();
      ASSERT_TRUE(
          testsupport::waitUntil([&] { return h.forwarder->activeConnections() == before - 1; }));
    }
    EXPECT_EQ(h.forwarder->conduitTieBreaker(), step.tieBreakerAfter) << "step " << s;
  }
  EXPECT_EQ(h.forwarder->conduitLoads(), c.loadsAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Socks, Balancing,
    ::testing::Values(
        BalanceCase{"TwoAlternateThenReturnToZero",
                    2,
                    {},
                    {open(0, 1), open(1, 0), closeClient(0, 0), closeClient(1, 0), open(0, 1)},
                    {1, 0}},
        BalanceCase{"FirstNotReadyTakesEverythingOnSecond",
                    2,
                    {0},
                    {open(1, 0), open(1, 0), open(1, 0)},
                    {0, 3}},
        BalanceCase{
            "ThreeRotate", 3, {}, {open(0, 1), open(1, 2), open(2, 0), open(0, 1)}, {2, 1, 1}},
        BalanceCase{"ThreeFirstNotReady", 3, {0}, {open(1, 2), open(2, 0)}, {0, 1, 1}},
        BalanceCase{"LowerLoadBeatsTieBreaker",
                    2,
                    {},
                    {open(0, 1), open(1, 0), open(0, 1), closeClient(1, 1), open(1, 0)},
                    {2, 1}}),
    caseName);

TEST(Forwarder, NoConduitReadyLeavesLoadsAndPostsOnce) {
  ForwarderHarness h(2, false);
  h.conduits[0]->ready = false;
  h.conduits[1]->ready = false;
  ASSERT_TRUE(h.start());
  TestSocket client = h.connectRequest(dest);
  // Reply code 01 is the general failure of SOCKS5; connectRequest has already read the greeting's
  // answer, so these ten bytes are the rest of the conversation.
  EXPECT_EQ(client.readToEnd(), hex("05010001000000000000"));
  EXPECT_TRUE(
      h.waitForLog("[MuxForwarder] open FAILED 10.0.0.1:80: no mux channel accepted the stream"));
  EXPECT_EQ(h.notifications(), (std::vector<std::string>{"open-failed"}));
  // A failed open must neither hold a load nor move the tie-breaker, or later opens would be
  // spread wrongly.
  EXPECT_EQ(h.forwarder->conduitLoads(), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(h.forwarder->conduitTieBreaker(), 0);
}

TEST(Forwarder, CountsConnectionsAndBytesUntilStop) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  {
    TestSocket early = h.connect();
    ASSERT_TRUE(early.valid());
    // The count goes up before the bridge is listed: wait for both, or the wait for
    // zero below could pass before the bridge ever showed.
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return h.forwarder->totalConnections() == 1 && h.forwarder->activeConnections() == 1;
    }));
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return h.forwarder->activeConnections() == 0; }));
  EXPECT_EQ(h.forwarder->conduitLoads(), (std::vector<std::int64_t>{0}))
      << "a client without a request never touches the loads";

  auto opened = h.opened(dest);
  ASSERT_TRUE(opened);
  TestSocket& client = opened->client;
  ASSERT_TRUE(client.sendAll(Bytes(5, 1)));
  ASSERT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::data));
  h.conduits[0]->feed(muxtest::frame(MuxFrameType::data, opened->streamID, Bytes(7, 2)));
  ASSERT_EQ(client.readUpTo(7).size(), 7u);
  EXPECT_EQ(h.forwarder->totalConnections(), 2);
  EXPECT_EQ(h.forwarder->activeConnections(), 1);
  EXPECT_TRUE(testsupport::waitUntil([&] { return h.forwarder->totalBytes() == 12; }));

  h.forwarder->stop();
  h.settle();
  EXPECT_EQ(h.forwarder->activeConnections(), 0);
  EXPECT_EQ(h.forwarder->totalConnections(), 0);
  EXPECT_EQ(h.forwarder->totalBytes(), 0);
  EXPECT_TRUE(client.atEnd());
  EXPECT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::rst)) << "stop resets the stream";
  h.settle();
  EXPECT_EQ(h.forwarder->conduitLoads(), (std::vector<std::int64_t>{0}))
      << "late releases after stop stay at zero";
}

TEST(Forwarder, StartAfterStopListensAgain) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  h.forwarder->stop();
  h.settle();
  ASSERT_TRUE(h.start());
  TestSocket client = h.greeted();
  EXPECT_TRUE(client.valid());
}

TEST(Forwarder, StopThenReleaseStillRunsTheStop) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  auto opened = h.opened(dest);
  ASSERT_TRUE(opened);
  TestSocket& client = opened->client;
  std::weak_ptr<MuxForwarder> released = h.forwarder;
  // The owner stops and drops it at once, as connection control does at each teardown.
  h.forwarder->stop();
  h.forwarder = MuxForwarder::create({h.conduits[0]}, nullptr);
  ASSERT_TRUE(testsupport::waitUntil([&] { return released.expired(); }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return !TestSocket::connectTCP(h.port).valid(); }))
      << "the port stays bound into the next connect";
  EXPECT_TRUE(client.atEnd()) << "the client connection outlives its forwarder";
  EXPECT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::rst)) << "the phone's stream stays open";
}

TEST(Forwarder, ListenerOnATakenPortReportsTheError) {
  ForwarderHarness first(1, false);
  ASSERT_TRUE(first.start());
  ForwarderHarness second(1, false);
  // Both callbacks settle the promise: a start that succeeds yields an empty error and fails the
  // last check at once rather than running into the 5 s limit.
  std::promise<std::error_code> failed;
  // Calls the forwarder directly because the harness's start uses port 0, which would not collide.
  second.forwarder->start(
      first.port, [&] { failed.set_value({}); }, [&](std::error_code e) { failed.set_value(e); });
  auto future = failed.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get() == std::errc::address_in_use);
}

}  // namespace
}  // namespace velmora::sockstest
