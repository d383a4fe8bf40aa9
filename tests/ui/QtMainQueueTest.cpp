// The main queue over the Qt event loop: order, timers, cancellation, other threads.
#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <thread>

#include <gtest/gtest.h>

#include "app/ui/QtMainQueue.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Exercises the queue from makeQtMainQueue by posting blocks and timers and then letting
// QTest::qWaitFor run the Qt event loop until a condition holds or five seconds pass. The blocks
// change plain locals without locks, which relies on them running on the GUI thread. A
// QCoreApplication must already exist.
TEST(QtMainQueue, AsyncRunsInOrderOnTheGuiThreadAlsoFromOtherThreads) {
  const auto queue = makeQtMainQueue();
  EXPECT_TRUE(queue->isCurrent());
  std::vector<int> order;
  bool onGui = true;
  queue->async([&] { order.push_back(1); });
  std::thread other([&] {
    EXPECT_FALSE(queue->isCurrent());
    queue->async([&] {
      onGui = onGui && QThread::currentThread() == QCoreApplication::instance()->thread();
      order.push_back(2);
    });
  });
  // Joining before the third post fixes the posting order, so 1, 2, 3 is the only correct result.
  other.join();
  queue->async([&] { order.push_back(3); });
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }, 5000));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(onGui);
}

TEST(QtMainQueue, AfterFiresOnceAndACancelledOneNever) {
  const auto queue = makeQtMainQueue();
  int fired = 0, cancelledFired = 0;
  bool later = false;
  const auto start = queue->now();
  std::chrono::steady_clock::time_point firedAt;
  (void)queue->after(20ms, [&] {
    ++fired;
    firedAt = queue->now();
  });
  const TimerHandle cancelled = queue->after(10ms, [&] { ++cancelledFired; });
  cancelled.cancel();
  // Cancelled from another thread too.
  const TimerHandle cancelledElsewhere = queue->after(10ms, [&] { ++cancelledFired; });
  std::thread([&] { cancelledElsewhere.cancel(); }).join();
  (void)queue->after(60ms, [&] { later = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return later; }, 5000));
  EXPECT_EQ(fired, 1);
  EXPECT_GE(firedAt - start, 20ms);
  EXPECT_EQ(cancelledFired, 0);
}

TEST(QtMainQueue, EveryRepeatsUntilCancelledOrDropped) {
  const auto queue = makeQtMainQueue();
  int ticks = 0, droppedTicks = 0;
  TimerHandle series = queue->every(5ms, [&] { ++ticks; });
  {
    (void)queue->every(5ms, [&] { ++droppedTicks; });
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return ticks >= 3; }, 5000));
  series.cancel();
  const int atCancel = ticks;
  bool later = false;
  (void)queue->after(50ms, [&] { later = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return later; }, 5000));
  EXPECT_EQ(ticks, atCancel);
  EXPECT_EQ(droppedTicks, 0);
}

}  // namespace
}  // namespace velmora
