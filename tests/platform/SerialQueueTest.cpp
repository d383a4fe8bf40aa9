/*
 * Checks the ordering, timer and lifetime rules of SerialQueue, with the parameterised tests run
 * once per queue kind. Handlers write to the tests' locals by reference, so a test drains the
 * queue with an empty sync, or polls an atomic flag, before it reads them or leaves scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "tests/support/Wait.h"

using namespace velmora;
using namespace std::chrono_literals;

class SerialQueueKinds : public ::testing::TestWithParam<SerialQueue::Kind> {};

TEST_P(SerialQueueKinds, RunsHandlersInOrderOneAtATime) {
  auto q = SerialQueue::create("test.order", GetParam());
  std::vector<int> seen;
  std::atomic<int> inside{0};
  bool overlapped = false;
  for (int i = 0; i < 1000; ++i) {
    q->async([&, i] {
      // fetch_add returns the old value, so nonzero means another handler is still short of its
      // fetch_sub.
      if (inside.fetch_add(1) != 0) overlapped = true;
      seen.push_back(i);
      inside.fetch_sub(1);
    });
  }
  q->sync([] {});
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
}

// What a handler queues for its own queue runs before anything another thread
// queues after it saw that handler get that far.
TEST_P(SerialQueueKinds, WorkQueuedFromAHandlerKeepsItsPlace) {
  auto q = SerialQueue::create("test.order", GetParam());
  std::vector<int> order;
  std::promise<void> queuedFirst;
  std::atomic<bool> queuedSecond{false};
  q->async([&] {
    // Cannot run yet, because the current handler still occupies the queue. The spin below holds
    // it there until 2 is queued as well, so both entries wait together.
    q->async([&] { order.push_back(1); });
    queuedFirst.set_value();
    while (!queuedSecond.load()) std::this_thread::yield();
  });
  queuedFirst.get_future().wait();
  q->async([&] { order.push_back(2); });
  queuedSecond.store(true);
  q->sync([] {});
  q->sync([] {});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_P(SerialQueueKinds, SyncReturnsValueAndMarksCurrent) {
  auto q = SerialQueue::create("test.sync", GetParam());
  EXPECT_FALSE(q->isCurrent());
  EXPECT_TRUE(q->sync([&] { return q->isCurrent(); }));
  EXPECT_EQ(q->sync([] { return 42; }), 42);
}

TEST_P(SerialQueueKinds, CancelledTimerNeverFires) {
  auto q = SerialQueue::create("test.timer", GetParam());
  std::atomic<bool> fired{false}, kept{false};
  auto h = q->after(20ms, [&] { fired = true; });
  // Acts as the witness: once this later timer has run, the 20 ms one would have been due already.
  q->after(40ms, [&] { kept = true; });
  h.cancel();
  EXPECT_TRUE(testsupport::waitUntil([&] { return kept.load(); }));
  EXPECT_FALSE(fired);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SerialQueueKinds,
                         ::testing::Values(SerialQueue::Kind::dedicated, SerialQueue::Kind::pooled),
                         [](const auto& info) {
                           return info.param == SerialQueue::Kind::dedicated ? "dedicated"
                                                                             : "pooled";
                         });

TEST(SerialQueueDeathTest, SyncFromOwnQueueAborts) {
  EXPECT_DEATH(
      {
        auto q = SerialQueue::create("test.reentrant");
        q->sync([&] { q->sync([] {}); });
      },
      "sync\\(\\) called from its own queue");
}

TEST(SerialQueue, ReleasedFromItsOwnHandler) {
  auto q = SerialQueue::create("test.self-release");
  std::atomic<bool> done{false};
  // The call needs its own pointer because the capture empties q. The handler then holds the
  // test's reference and drops it while running on that same queue.
  auto* raw = q.get();
  raw->async([q = std::move(q), &done]() mutable {
    q.reset();
    done = true;
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
}

TEST(ManualClock, FiresDueCallsInDeadlineOrderOnly) {
  auto clock = std::make_shared<ManualClock>();
  auto q = SerialQueue::create("test.manual", SerialQueue::Kind::dedicated, clock);
  std::vector<int> fired;
  const auto t0 = q->now();
  q->after(3s, [&] { fired.push_back(3); });
  q->after(1s, [&] { fired.push_back(1); });
  auto cancelled = q->after(2s, [&] { fired.push_back(2); });
  cancelled.cancel();
  // One millisecond short of 3 s: the 1 s call is due, the 2 s one is cancelled, the last must
  // wait. The next advance lands exactly on 3 s, so a deadline equal to the current time counts as
  // due.
  clock->advance(2999ms);
  q->sync([] {});
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_EQ(q->now() - t0, 2999ms);
  clock->advance(1ms);
  q->sync([] {});
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(clock->pending(), 0u);
}
