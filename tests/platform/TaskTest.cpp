/*
 * Spawns coroutine bodies through Task and checks how each ends (finished, cancelled, by deadline
 * or failed) and what is logged. Fixture supplies a queue on a manual clock, a log sink and a
 * callback that records the end. Destroying a Task cancels it, so a test keeps the Task in scope
 * while its body should run, and reads results once the body is known to be done.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/Clock.h"
#include "platform/SerialQueue.h"
#include "platform/Task.h"
#include "tests/support/Wait.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testsupport::waitUntil;

namespace {

// Locked because the sink can be called on a queue thread while the test thread reads. The sink
// captures this, so the object must outlive the tasks that log to it.
class Lines {
 public:
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Waits an hour on an Asio timer: only cancellation ends it early.
asio::awaitable<void> waitLong(std::shared_ptr<CancelToken> token, std::error_code* seen) {
  // A cancel can land before the body first runs, as when a test cancels right after spawn.
  // Reporting the same error as an aborted wait lets the tests expect one value for either timing.
  if (token->cancelled()) {
    *seen = asio::error::operation_aborted;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  // as_tuple returns the error as a value. Without it an aborted wait would throw and the
  // assignment to seen would be skipped.
  auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  *seen = ec;
}

struct Fixture {
  Lines log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Must stay declared after clock: members initialise in declaration order, and this one passes
  // clock on.
  std::shared_ptr<SerialQueue> queue =
      SerialQueue::create("test.task", SerialQueue::Kind::dedicated, clock);
  // Written by the end callback without a lock, so the test that checks it reads it on the queue.
  std::optional<TaskEnd> ended;
  TaskOptions options(std::optional<std::chrono::nanoseconds> deadline = std::nullopt) {
    return TaskOptions{
        "[test] task", log.sink(), deadline, nullptr, [this](TaskEnd end) { ended = end; }, true};
  }
};

}  // namespace

TEST(Task, AReturningBodyFinishesQuietly) {
  Fixture f;
  const std::string kept = "captured";
  std::string seen;
  auto task = Task::spawn(
      f.queue,
      [kept, &seen](std::shared_ptr<CancelToken>) -> asio::awaitable<void> {
        // Forces one suspension. A lambda coroutine reaches its captures through the closure
        // object, and the lambda given to spawn is a temporary, so the read of kept works only if
        // spawn keeps the closure alive.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // The body's captures outlive its first suspension.
        seen = kept;
      },
      f.options());
  ASSERT_TRUE(task.waitFinished(10s));
  EXPECT_EQ(task.end(), TaskEnd::finished);
  EXPECT_EQ(seen, "captured");
  EXPECT_TRUE(f.log.lines().empty());
  f.queue->sync([&] { EXPECT_EQ(f.ended, TaskEnd::finished); });
}

TEST(Task, CancelAbortsTheAwaitedOperationQuietly) {
  Fixture f;
  std::error_code seen;
  auto task = Task::spawn(
      f.queue, [&](auto token) { return waitLong(token, &seen); }, f.options());
  task.cancel();
  ASSERT_TRUE(task.waitFinished(10s));
  EXPECT_EQ(task.end(), TaskEnd::cancelled);
  EXPECT_EQ(seen, asio::error::operation_aborted);
  EXPECT_TRUE(f.log.lines().empty()) << "the owner logs its own cancel";
}

TEST(Task, TheDeadlineFollowsTheQueuesClock) {
  Fixture f;
  std::error_code seen;
  auto task = Task::spawn(
      f.queue, [&](auto token) { return waitLong(token, &seen); }, f.options(30s));
  f.clock->advance(29s);
  f.queue->sync([] {});
  EXPECT_FALSE(task.finished()) << "ended before its deadline";
  // 29 s + 1 s lands exactly on the 30 s deadline, which already counts as reached.
  f.clock->advance(1s);
  ASSERT_TRUE(task.waitFinished(10s));
  EXPECT_EQ(task.end(), TaskEnd::deadline);
  EXPECT_EQ(seen, asio::error::operation_aborted);
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"[test] task ended by its deadline"});
  EXPECT_EQ(f.clock->pending(), 0u);
}

TEST(Task, ADeadlineOnABareExecutorUsesTheSteadyClock) {
  Fixture f;
  std::error_code seen;
  // Only the executor is passed, and the manual clock is not advanced here, so the 1 ms has to
  // elapse in real time.
  auto task = Task::spawn(
      f.queue->executor(), [&](auto token) { return waitLong(token, &seen); }, f.options(1ms));
  ASSERT_TRUE(task.waitFinished(10s));
  EXPECT_EQ(task.end(), TaskEnd::deadline);
}

TEST(Task, AThrowingBodyIsLoggedWithItsReason) {
  Fixture f;
  auto task = Task::spawn(
      f.queue,
      [](std::shared_ptr<CancelToken>) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Not reached, but a coroutine keyword is what makes this lambda a coroutine, so the throw
        // happens inside the body and not in the call that creates it.
        co_return;
      },
      f.options());
  ASSERT_TRUE(task.waitFinished(10s));
  EXPECT_EQ(task.end(), TaskEnd::failed);
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"[test] task ended by boom"});
}

TEST(Task, WithoutAbortAwaitsTheBodyAloneSeesTheCancel) {
  Fixture f;
  auto options = f.options(1ms);
  options.abortAwaits = false;
  // The body polls its token on a short timer: the deadline reaches it only through that.
  auto task = Task::spawn(
      f.queue->executor(),
      [](std::shared_ptr<CancelToken> token) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!token->cancelled()) {
          timer.expires_after(1ms);
          auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
          // An aborted wait would show up here as an error, so the body returns normally only if
          // none of its waits was aborted.
          if (ec) throw std::runtime_error("aborted");
        }
      },
      options);
  ASSERT_TRUE(task.waitFinished(10s));
  EXPECT_EQ(task.end(), TaskEnd::deadline);
  EXPECT_EQ(f.log.lines(), std::vector<std::string>{"[test] task ended by its deadline"});
}

TEST(Task, ParentTokenAndDestructionCancel) {
  Fixture f;
  auto parent = CancelToken::make();
  std::error_code first;
  auto options = f.options();
  options.parent = parent;
  auto child = Task::spawn(
      f.queue, [&](auto token) { return waitLong(token, &first); }, options);
  parent->cancel();
  ASSERT_TRUE(child.waitFinished(10s));
  EXPECT_EQ(child.end(), TaskEnd::cancelled);

  std::error_code second;
  std::optional<Task> owned = Task::spawn(
      f.queue, [&](auto token) { return waitLong(token, &second); }, f.options());
  // Taken before the reset, since afterwards there is no Task left to ask.
  auto token = owned->token();
  owned.reset();
  EXPECT_TRUE(token->cancelled());
  // With no Task to wait on, the test polls on the queue, where the body writes second. This also
  // keeps the captured locals alive until that write has happened.
  ASSERT_TRUE(waitUntil(
      [&] { return f.queue->sync([&] { return second == asio::error::operation_aborted; }); }));
}
