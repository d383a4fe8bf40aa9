/*
 * Runs a main queue on a clock that the test moves by hand, so timers are checked without real
 * waiting. tick() advances the clock and then passes an empty task through the serial queue, which
 * lets due handlers finish before the test thread reads plain variables they wrote.
 */
#include "platform/MainQueue.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/Clock.h"

using namespace std::chrono_literals;

namespace velmora {
namespace {

struct MainQueueFixture : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> serial =
      SerialQueue::create("test.main", SerialQueue::Kind::dedicated, clock);
  std::shared_ptr<MainQueue> main = makeSerialMainQueue(serial);

  // Moves the clock one step at a time and lets the queue run what came due.
  void tick(std::chrono::nanoseconds step, int times = 1) {
    // tick(1s, 3) makes three separate advances, so a repeating timer is served between them.
    for (int i = 0; i < times; ++i) {
      clock->advance(step);
      serial->sync([] {});
    }
  }
};

TEST_F(MainQueueFixture, RepeatingTimerFiresOncePerIntervalUntilCancelled) {
  int ticks = 0;
  auto handle = main->every(1s, [&] { ++ticks; });
  tick(999ms);
  EXPECT_EQ(ticks, 0);
  tick(1ms);
  EXPECT_EQ(ticks, 1);
  tick(1s, 3);
  EXPECT_EQ(ticks, 4);
  handle.cancel();
  tick(1s, 3);
  EXPECT_EQ(ticks, 4);
  // Cancelling must also take the pending timer off the clock.
  EXPECT_EQ(clock->pending(), 0u);
}

TEST_F(MainQueueFixture, RepeatingTimerCancelledFromItsOwnHandlerStops) {
  int ticks = 0;
  TimerHandle handle;
  // Assigned on the queue, so the handler, which runs there too, cannot read the handle before it
  // is set.
  serial->sync([&] {
    handle = main->every(1s, [&] {
      if (++ticks == 2) handle.cancel();
    });
  });
  tick(1s, 5);
  EXPECT_EQ(ticks, 2);
}

TEST_F(MainQueueFixture, DroppingEveryHandleEndsTheSeries) {
  int ticks = 0;
  {
    auto handle = main->every(1s, [&] { ++ticks; });
  }
  tick(1s, 3);
  EXPECT_EQ(ticks, 0);
}

TEST_F(MainQueueFixture, OneShotAndAsyncRunOnTheQueue) {
  std::vector<std::string> order;
  main->after(2s, [&] {
    EXPECT_TRUE(main->isCurrent());
    order.push_back("after");
  });
  main->async([&] { order.push_back("async"); });
  tick(2s);
  EXPECT_EQ(order, (std::vector<std::string>{"async", "after"}));
  EXPECT_FALSE(main->isCurrent());
}

}  // namespace
}  // namespace velmora
