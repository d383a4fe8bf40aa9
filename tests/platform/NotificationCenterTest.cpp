/*
 * Checks how notifications reach observers: during post(), on the posting thread, in the order of
 * registration, and filtered by name. A registration lives as long as its token, so removing,
 * destroying or overwriting the token ends it. The parameterised cases change the observer list
 * from inside a running delivery, and the last test removes an observer while another thread is
 * still inside it.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "platform/NotificationCenter.h"
#include "tests/platform/NetTestSupport.h"
#include "tests/support/Wait.h"

using namespace velmora;

TEST(NotificationCenter, DeliversNameObjectAndUserInfoOnThePostersThread) {
  NotificationCenter center;
  std::vector<Notification> seen;
  std::thread::id thread;
  auto token = center.addObserver("VelmoraFlowOpenFailed", [&](const Notification& n) {
    seen.push_back(n);
    // Plain variables are enough here because the observer runs inside post() on the same thread.
    thread = std::this_thread::get_id();
  });
  auto other = center.addObserver("Other", [&](const Notification& n) { seen.push_back(n); });
  center.post("VelmoraFlowOpenFailed", "open-pending", {{"destination", "example.net:443"}});
  // One entry, not two: the observer registered for another name was not called.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "VelmoraFlowOpenFailed");
  EXPECT_EQ(seen[0].object, "open-pending");
  EXPECT_EQ(seen[0].userInfo.at("destination"), "example.net:443");
  EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(NotificationCenter, AnEmptyNameObservesEverything) {
  NotificationCenter center;
  std::vector<std::string> names;
  auto token = center.addObserver("", [&](const Notification& n) { names.push_back(n.name); });
  center.post("a");
  center.post("b");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
}

// What an observer does to the observer list while a post delivers to it.
struct ReentryCase {
  const char* name;
  // Observers 0, 1 and 2 are registered in order; observer 0 runs the action.
  enum class Action { removeSelf, removeLater, addNew, destroyOwnToken } action;
  std::vector<int> firstPost;   // observers called by the post that runs the action
  std::vector<int> secondPost;  // observers called by the next post
};

class NotificationReentry : public ::testing::TestWithParam<ReentryCase> {};

TEST_P(NotificationReentry, ChangesDuringDeliveryAreSafeAndTakeEffectAtOnce) {
  const auto& c = GetParam();
  NotificationCenter center;
  std::vector<int> calls;
  // Optional, so an action can destroy a token with reset(); slot 3 stays empty until the addNew
  // case fills it.
  std::vector<std::optional<NotificationCenter::Token>> tokens(4);
  bool acted = false;
  tokens[0] = center.addObserver("n", [&](const Notification&) {
    calls.push_back(0);
    // The action runs once. Without this, the second post would repeat it and no longer show the
    // result of the first.
    if (acted) return;
    acted = true;
    switch (c.action) {
      case ReentryCase::Action::removeSelf:
        // Called from inside the observer's own delivery, so remove() cannot wait for that
        // delivery to end; it would wait for itself.
        tokens[0]->remove();
        break;
      case ReentryCase::Action::removeLater:
        tokens[2]->remove();
        break;
      case ReentryCase::Action::addNew:
        // The new observer misses the post in progress and is called from the next one on.
        tokens[3] = center.addObserver("n", [&](const Notification&) { calls.push_back(3); });
        break;
      case ReentryCase::Action::destroyOwnToken:
        tokens[0].reset();
        break;
    }
  });
  tokens[1] = center.addObserver("n", [&](const Notification&) { calls.push_back(1); });
  tokens[2] = center.addObserver("n", [&](const Notification&) { calls.push_back(2); });
  center.post("n");
  EXPECT_EQ(calls, c.firstPost);
  calls.clear();
  center.post("n");
  EXPECT_EQ(calls, c.secondPost);
}

// Removing oneself does not stop the others: 0, 1, 2, then 1, 2. Removing a later observer works
// within the same post: 2 is skipped at once, so both posts give 0, 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotificationReentry,
    ::testing::Values(
        ReentryCase{"RemoveSelf", ReentryCase::Action::removeSelf, {0, 1, 2}, {1, 2}},
        ReentryCase{"RemoveALaterObserver", ReentryCase::Action::removeLater, {0, 1}, {0, 1}},
        ReentryCase{"AddAnObserver", ReentryCase::Action::addNew, {0, 1, 2}, {0, 1, 2, 3}},
        ReentryCase{"DestroyOwnToken", ReentryCase::Action::destroyOwnToken, {0, 1, 2}, {1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NotificationCenter, TokensUnregisterWhenDestroyedOrMovedOver) {
  NotificationCenter center;
  int calls = 0;
  {
    auto token = center.addObserver("n", [&](const Notification&) { ++calls; });
    center.post("n");
  }
  center.post("n");
  EXPECT_EQ(calls, 1);
  auto a = center.addObserver("n", [&](const Notification&) { calls += 10; });
  auto b = center.addObserver("n", [&](const Notification&) { calls += 100; });
  a = std::move(b);  // a's first observer is gone, b's lives on in a
  center.post("n");
  // 1 from the first block plus 100 from the moved observer; 111 would mean that the overwritten
  // one was still registered.
  EXPECT_EQ(calls, 101);
  EXPECT_FALSE(b.active());
}

TEST(NotificationCenter, RemoveFromAnotherThreadWaitsForARunningDelivery) {
  NotificationCenter center;
  std::atomic<bool> inside{false}, release{false}, ranAfterRemove{false};
  std::atomic<bool> removed{false};
  auto token = center.addObserver("n", [&](const Notification&) {
    inside = true;
    while (!release) std::this_thread::yield();
    // removed is set after remove() returns, so seeing it here means that remove() came back
    // during the delivery.
    if (removed) ranAfterRemove = true;
  });
  std::thread poster([&] { center.post("n"); });
  while (!inside) std::this_thread::yield();
  std::atomic<pid_t> removerThread{0};
  std::thread remover([&] {
    // The kernel's thread id, which a std::thread::id does not give; it is stored before remove()
    // so that the wait below can look the thread up.
    removerThread = static_cast<pid_t>(::syscall(SYS_gettid));
    token.remove();
    removed = true;
  });
  // remove() must not return while the observer still runs: the remover either
  // returns (the fault) or goes to sleep waiting for the observer.
  ASSERT_TRUE(testsupport::waitUntil([&] {
    return removed || (removerThread != 0 && testsupport::schedulerState(removerThread) == 'S');
  }));
  // The observer is still spinning, because release is not set yet, so remove() cannot rightly
  // have returned.
  EXPECT_FALSE(removed);
  release = true;
  remover.join();
  poster.join();
  // Read after both threads are joined, when the observer's last write is certain to be visible.
  EXPECT_FALSE(ranAfterRemove);
  center.post("n");
  EXPECT_TRUE(removed);
}
