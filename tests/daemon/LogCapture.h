#pragma once
// For the life of a test: the daemon log goes to a file of the test's own, and
// every message is also collected here.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/system/DaemonLog.h"
#include "tests/support/TempDir.h"

namespace velmora::testsupport {

class LogCapture {
 public:
  LogCapture() {
    daemonLogFile().setPath(dir_.file("velmora-daemon.log"));
    setDaemonLogObserver([this](const std::string& m) {
      const std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(m);
      logged_.notify_all();
    });
  }
  ~LogCapture() {
    setDaemonLogObserver({});
    // Never back to the system's path: a connection may still log after the test.
    daemonLogFile().setPath("");
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), line));
  }
  // True when a message starts with `prefix` and contains every one of `parts`.
  bool has(const std::string& prefix, const std::vector<std::string>& parts = {}) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.rfind(prefix, 0) == 0 &&
             std::all_of(parts.begin(), parts.end(),
                         [&](const std::string& p) { return l.find(p) != std::string::npos; });
    });
  }
  std::string filePath() const { return dir_.file("velmora-daemon.log"); }
  // Waits until `done` holds for the lines logged so far; false at the limit.
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return logged_.wait_for(lock, limit, [&] { return done(lines_); });
  }

 private:
  TempDir dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::testsupport
