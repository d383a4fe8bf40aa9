#pragma once
// A whole connection in private namespaces, for the end-to-end tests and the
// benchmark: the application model in usbMux mode over the fake usbmuxd, whose phone
// is the test peer in a second namespace "srv" behind a veth pair (198.51.100.1 here,
// .2 there), so that the peer's own dials leave outside the capture; the real
// VelmoraDaemon; a web server on 203.0.113.10 in "srv" that only the capture routes
// reach from here. Create it first thing in a test: it enters the namespaces.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/connection/AppModel.h"
#include "platform/Process.h"
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"

namespace velmora::modeltest {

using SteadyTime = std::chrono::steady_clock::time_point;

// Model log lines and journal entries with the time they came.
class TimedJournal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  bool contains(const std::string& entry) const;
  // The time of the first entry equal to `entry` added at or after `since`.
  std::optional<SteadyTime> waitFor(const std::string& entry, SteadyTime since,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<SteadyTime, std::string>> entries_;
};

class ConnectionWorld {
 public:
  static constexpr const char* webServer = "203.0.113.10";
  static constexpr const char* phoneHost = "198.51.100.2";
  static constexpr const char* page = "velmora connection page\n";

  // `customize` may add to the model's environment before the model is built.
  explicit ConnectionWorld(std::function<void(AppModelEnvironment&)> customize = {});
  ~ConnectionWorld();

  // Empty when everything is up; otherwise why not (a skip reason when it starts with "skip:").
  const std::string& failure() const { return failure_; }

  bool startPeer();
  void killPeer();
  // Sends `signal` to the peer's process group (SIGSTOP freezes the phone, SIGCONT thaws it).
  void signalPeer(int signal);
  // Starts a program in the peer's namespace, its output in `logPath`.
  std::optional<ChildProcess> startInSrv(std::vector<std::string> argv, const std::string& logPath);
  bool startDaemon();
  // Ends the daemon with SIGKILL, as a crash does: nothing of its own clean-up runs.
  void killDaemon();

  // Runs fn on the main queue and waits for it.
  template <class F>
  auto onMain(F fn) {
    return main->sync([&] { return fn(*model); });
  }

  // The daemon's phase from a status request of its own ("up", "idle", ...).
  std::string daemonPhase();
  // Polls until the daemon reports `phase`; the time it was seen.
  std::optional<SteadyTime> waitPhase(const std::string& phase,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ProcessResult curlPage(int seconds);
  ProcessResult dig(const std::vector<std::string>& args);
  std::string routes();
  std::string daemonLog();

  std::shared_ptr<SerialQueue> main;
  std::shared_ptr<MainQueue> mainQueue;
  // Shared with the log sinks, which transports may call after the world is gone.
  std::shared_ptr<TimedJournal> sharedJournal = std::make_shared<TimedJournal>();
  TimedJournal& journal = *sharedJournal;
  std::unique_ptr<testing::FakeUsbmuxd> usbmuxd;
  testing::FakeUsbmuxd::Device device;
  std::shared_ptr<AppModel> model;

 private:
  bool fail(std::string why);
  bool setUpNetwork();
  std::vector<std::string> inSrv(std::vector<std::string> argv) const;

  std::string ip_;
  std::string failure_;
  std::optional<ChildProcess> web_, peer_, daemon_;
  AppModel::ObserverToken observer_;
};

}  // namespace velmora::modeltest

// A test's first lines: skip without root, fail when the world did not come up.
#define VELMORA_WORLD_OR_SKIP(world)                                                  \
  do {                                                                                \
    if ((world).failure().rfind("skip: ", 0) == 0) GTEST_SKIP() << (world).failure(); \
    ASSERT_EQ((world).failure(), "");                                                 \
  } while (0)
