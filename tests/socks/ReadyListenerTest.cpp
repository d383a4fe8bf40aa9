// ReadyListener: one listener per start from idle, ready waiters, one failure handler, the
// ready timeout and the generation that silences a replaced listener.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include "tests/socks/CaseName.h"

#include <string>
#include <vector>

#include "app/mux/ReadyListener.h"
#include "platform/Clock.h"

namespace velmora {
namespace {

SOCKSTEST_CASES_BY_NAME()

using namespace std::chrono_literals;

// Stands in for the platform's listener: it keeps the handlers it is given and counts calls, but
// reports nothing by itself. A test plays the platform by calling the stored handlers.
class FakeLocalListener : public LocalListener {
 public:
  void setNewConnectionHandler(NewConnectionHandler h) override { onConnection = std::move(h); }
  void setStateUpdateHandler(StateUpdateHandler h) override { onState = std::move(h); }
  void start(std::shared_ptr<SerialQueue>) override { ++starts; }
  void cancel() override { ++cancels; }
  std::optional<std::uint16_t> port() const override { return 1082; }

  NewConnectionHandler onConnection;
  StateUpdateHandler onState;
  int starts = 0;
  int cancels = 0;
};

class ReadyListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The queue runs on this clock, so the ready timeout moves only when a test calls advance().
    clock = std::make_shared<ManualClock>();
    queue = SerialQueue::create("test.ready", SerialQueue::Kind::dedicated, clock);
    ready = ReadyListener::create(queue);
  }

  // Starts on the queue and records what the callbacks report under `tag`.
  void start(const std::string& tag) {
    // Work on the listener and the writes to events happen on the queue; sync returns after them,
    // so the test thread can read events without a lock.
    queue->sync([&] {
      ready->start(
          [this, tag] { events.push_back(tag + " ready"); },
          [this, tag](std::error_code e) { events.push_back(tag + " failed: " + e.message()); },
          [this]() -> Result<std::shared_ptr<LocalListener>, std::error_code> {
            // Counts factory calls, failed ones included, while listeners grows only on success,
            // so the two can differ.
            ++made;
            if (factoryError) return fail(factoryError);
            listeners.push_back(std::make_shared<FakeLocalListener>());
            return std::shared_ptr<LocalListener>(listeners.back());
          },
          [this](std::shared_ptr<Connection>) { events.push_back("connection"); }, 5s);
    });
  }
  void report(const NetworkState& state, std::size_t listener = 0) {
    // at() throws when no such listener was made, which fails the test instead of reading past the
    // vector.
    auto l = listeners.at(listener);
    queue->sync([&] { l->onState(state); });
  }
  void advance(std::chrono::nanoseconds by) {
    clock->advance(by);
    // An empty sync waits its turn on the queue, so timer work queued by the advance is done
    // before the test looks.
    queue->sync([] {});
  }

  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<SerialQueue> queue;
  std::shared_ptr<ReadyListener> ready;
  std::vector<std::shared_ptr<FakeLocalListener>> listeners;
  std::vector<std::string> events;
  std::error_code factoryError;
  int made = 0;
};

TEST_F(ReadyListenerTest, NotReadyInTimeFailsAndCancelsTheListener) {
  start("a");
  // The limit given in start() is 5 s: 4999 ms is still in time, and the next millisecond reaches
  // it.
  advance(4999ms);
  EXPECT_TRUE(events.empty());
  advance(1ms);
  EXPECT_EQ(events,
            (std::vector<std::string>{"a failed: Local listener did not become ready in time."}));
  EXPECT_EQ(listeners.at(0)->cancels, 1);
  queue->sync([&] { EXPECT_FALSE(ready->hasListener()); });
}

// Each start keeps its own ready callback but replaces the failure handler, so three starts give
// three ready lines and a single failure, reported under "c".
TEST_F(ReadyListenerTest, TwoStartsShareOneListenerAndTheLastFailureHandler) {
  start("a");
  start("b");
  EXPECT_EQ(made, 1);
  report(NetworkState::ready());
  EXPECT_EQ(events, (std::vector<std::string>{"a ready", "b ready"}));
  start("c");
  EXPECT_EQ(made, 1);
  EXPECT_EQ(events.back(), "c ready") << "a start after ready runs onReady at once";
  report(NetworkState::failed(std::make_error_code(std::errc::connection_aborted)));
  EXPECT_EQ(events.back(),
            "c failed: " + std::make_error_code(std::errc::connection_aborted).message());
  EXPECT_EQ(events.size(), 4u) << "only the last failure handler runs";
}

TEST_F(ReadyListenerTest, ReadyCancelsTheTimeout) {
  start("a");
  report(NetworkState::ready());
  // Twice the limit, so a timer left running would have added a failure line.
  advance(10s);
  EXPECT_EQ(events, (std::vector<std::string>{"a ready"}));
}

struct StateCase {
  const char* name;
  bool readyFirst;
  NetworkState state;
  const char* expectedLast;  // nullptr: nothing after the ready line
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added.
class ReadyListenerStates : public ReadyListenerTest,
                            public ::testing::WithParamInterface<StateCase> {};

TEST_P(ReadyListenerStates, EndsAsTheStateSays) {
  const auto& c = GetParam();
  start("a");
  if (c.readyFirst) report(NetworkState::ready());
  report(c.state);
  // The ready line, if there is one, is the only event before the state under test.
  const std::size_t base = c.readyFirst ? 1 : 0;
  // An ignored state leaves the listener in use, so the cancel count below is not looked at.
  if (!c.expectedLast) {
    EXPECT_EQ(events.size(), base);
    return;
  }
  ASSERT_EQ(events.size(), base + 1);
  EXPECT_EQ(events.back(), c.expectedLast);
  // Holds for the platform's own cancellation too: the listener still gets one cancel() call.
  EXPECT_EQ(listeners.at(0)->cancels, 1);
}

const auto refused = std::make_error_code(std::errc::connection_refused);
INSTANTIATE_TEST_SUITE_P(
    Socks, ReadyListenerStates,
    ::testing::Values(StateCase{"WaitingBeforeReadyIsIgnored", false,
                                NetworkState::waiting(refused), nullptr},
                      StateCase{"WaitingAfterReadyFails", true, NetworkState::waiting(refused),
                                "a failed: Connection refused"},
                      StateCase{"FailedBeforeReady", false, NetworkState::failed(refused),
                                "a failed: Connection refused"},
                      StateCase{"CancelledByThePlatform", true, NetworkState::cancelled(),
                                "a failed: Local listener was cancelled."},
                      StateCase{"SetupIsIgnored", false, NetworkState::setup(), nullptr}),
    caseName);

TEST_F(ReadyListenerTest, FactoryFailureReachesTheHandlerAtOnceAndLeavesItIdle) {
  factoryError = std::make_error_code(std::errc::invalid_argument);
  start("a");
  // No state report or clock step is needed, since the handler has run by the time start()
  // returns.
  EXPECT_EQ(events, (std::vector<std::string>{"a failed: " + factoryError.message()}));
  factoryError = {};
  start("b");
  EXPECT_EQ(made, 2);
  // Index 0 is the listener of "b", because the failed factory call stored none.
  report(NetworkState::ready());
  EXPECT_EQ(events.back(), "b ready");
}

TEST_F(ReadyListenerTest, AfterCancelTheOldListenerIsSilencedAndLateConnectionsCancelled) {
  start("a");
  report(NetworkState::ready());
  ready->cancel();
  // Lets the cancel finish on the queue before the counts are read.
  queue->sync([] {});
  EXPECT_EQ(listeners.at(0)->cancels, 1);
  // The fake still holds its handlers after the cancel, so late reports can be delivered; they
  // must add no event.
  report(NetworkState::cancelled());
  report(NetworkState::failed(refused));

  // A socket pair gives the test the far end of the connection, where a cancel can be seen
  // although no callback tells of it.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  UniqueFd peer(pair[1]);
  auto late = Connection::adopt(UniqueFd(pair[0]));
  auto l = listeners.at(0);
  queue->sync([&] { l->onConnection(late); });
  EXPECT_EQ(events, (std::vector<std::string>{"a ready"})) << "no callback after cancel";
  char byte;
  // recv returns 0 at end of stream, which the far end sees once the adopted socket is shut down
  // or closed.
  EXPECT_EQ(::recv(peer.get(), &byte, 1, 0), 0) << "the late connection was cancelled";
}

TEST_F(ReadyListenerTest, AStartAfterFailureMakesANewListenerUnderANewGeneration) {
  start("a");
  report(NetworkState::failed(refused));
  start("b");
  ASSERT_EQ(listeners.size(), 2u);
  report(NetworkState::ready(), 0);  // the first listener's late report
  // Only "a failed" is there: the first listener's ready report must not count as the second
  // one's.
  EXPECT_EQ(events.size(), 1u);
  report(NetworkState::ready(), 1);
  EXPECT_EQ(events.back(), "b ready");
}

}  // namespace
}  // namespace velmora
