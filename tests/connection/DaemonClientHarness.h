#pragma once
// A daemon client on a test's main queue, with its log lines and the changes of
// its published state recorded, so tests wait for the event that proves a state.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/connection/daemon/DaemonTunnelController.h"
#include "platform/SerialQueue.h"

namespace velmora::testsupport {

class DaemonClientHarness {
 public:
  explicit DaemonClientHarness(std::shared_ptr<SerialQueue> serial)
      : serial(std::move(serial)), main(makeSerialMainQueue(this->serial)) {}
  ~DaemonClientHarness() { drop(); }

  const std::shared_ptr<SerialQueue> serial;
  const std::shared_ptr<MainQueue> main;
  std::shared_ptr<DaemonTunnelController> controller;

  void start(DaemonTunnelController::Options options) {
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logLines_.emplace_back(line);
      changed_.notify_all();
    };
    serial->sync([&] {
      controller = DaemonTunnelController::create(main, options);
      subscription_ = controller->observe([this] {
        std::lock_guard lock(mutex_);
        ++changes_;
        utunSeen_.push_back(controller->utun());
        changed_.notify_all();
      });
    });
  }
  // Releases the controller on the main queue, as the application does.
  void drop() {
    serial->sync([&] {
      subscription_.reset();
      controller.reset();
    });
  }

  // Runs fn(controller) on the main queue.
  template <class F>
  auto onMain(F&& fn) {
    return serial->sync([&] { return fn(*controller); });
  }

  int changeCount() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // Waits until the published state has changed more than `seen` times.
  void waitChange(int seen) {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(5), [&] { return changes_ > seen; }))
        << "no change came";
  }
  // Waits until `condition` holds on the main queue; each change wakes it.
  bool waitUntil(const std::function<bool(const DaemonTunnelController&)>& condition,
                 std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const int seen = changeCount();
      if (onMain(condition)) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, deadline, [&] { return changes_ > seen; })) return false;
    }
  }

  size_t logCount() {
    std::lock_guard lock(mutex_);
    return logLines_.size();
  }
  // Waits for a line that starts with `prefix` among those from `from` on.
  bool waitLogFrom(size_t from, const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::any_of(logLines_.begin() + static_cast<long>(std::min(from, logLines_.size())),
                         logLines_.end(), [&](const auto& l) { return l.starts_with(prefix); });
    });
  }
  // Waits until `count` lines start with `prefix`.
  bool waitLogCount(const std::string& prefix, size_t count) {
    const auto matches = [&](const std::string& l) { return l.starts_with(prefix); };
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::count_if(logLines_.begin(), logLines_.end(), matches) >=
             static_cast<std::ptrdiff_t>(count);
    });
  }
  bool waitLog(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(logLines_.begin(), logLines_.end(), line) != logLines_.end();
    });
  }
  std::string logText() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& l : logLines_) text += l + "\n";
    return text;
  }
  // `utun` as each change left it.
  std::vector<std::string> utunSeen() {
    std::lock_guard lock(mutex_);
    return utunSeen_;
  }

 private:
  DaemonTunnelController::Subscription subscription_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int changes_ = 0;
  std::vector<std::string> utunSeen_;
  std::vector<std::string> logLines_;
};

}  // namespace velmora::testsupport
