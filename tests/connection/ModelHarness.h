#pragma once
// An application model under test: its main queue on a manual clock, a fake usbmuxd
// whose phone is the test peer, and recording fakes for the daemon client, the
// clean-up, the path monitors and the stall watchdog. Everything they do lands in
// one journal, in order, together with the model's log lines and its published
// property changes ("set NAME").
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/connection/AppModel.h"
#include "app/connection/UsbMuxSession.h"
#include "platform/Clock.h"
#include "platform/UniqueFd.h"
#include "platform/UserDefaults.h"
#include "tests/connection/AppModelSteps.h"
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"
#include "tests/peer/TestPeer.h"
#include "tests/support/TempDir.h"

namespace velmora::modeltest {

class Journal {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  // Entries of the model and its fakes only (the transports' and proxy's own lines left out).
  std::vector<std::string> modelEntries() const;
  bool contains(const std::string& entry) const;
  std::size_t count(const std::string& entry) const;
  // Waits until `entry` has been added at least `times` times.
  bool waitFor(const std::string& entry, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// Capture requests are journalled as "capture on PORT" and "capture off"; the
// daemon's tunnel follows them when `upFollowsCapture`.
class RecordingDaemon final : public DaemonControl {
 public:
  explicit RecordingDaemon(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
  void apply(bool enabled, std::int64_t socksPort, std::vector<std::string> scopedRoutes,
             bool dns) override;
  bool isUp() const override { return up.load(); }
  bool fullCapture() const override { return up.load(); }
  bool dns() const override { return up.load(); }
  std::string installStatusName() const override { return "enabled"; }
  void disableBeforeExit() override;

  std::atomic<bool> up{false};
  std::atomic<bool> upFollowsCapture{true};

 private:
  const std::shared_ptr<Journal> journal_;
};

class FakePathMonitor final : public PathMonitor {
 public:
  void start(std::shared_ptr<MainQueue> queue, UpdateHandler handler) override;
  void cancel() override {}
  // Delivers one path on the monitor's queue.
  void push(const MonitoredPath& path);

 private:
  std::mutex mutex_;
  std::shared_ptr<MainQueue> queue_;
  UpdateHandler handler_;
};

struct HarnessOptions {
  bool attachPhone = true;
  bool startUsbmuxd = true;
  // The local proxy listener fails with this error instead of listening.
  std::optional<std::error_code> listenerError;
  // The interface addresses the pairing code offers; the machine's own when empty.
  std::function<std::vector<std::pair<std::string, std::string>>()> interfaceAddresses;
  bool withWatchdog = false;
  // Builds the watchdog instead of the recording fake (withWatchdog is then ignored).
  std::function<std::shared_ptr<StallWatchdogHandle>(AppModel&)> makeStallWatchdog;
  // More phone ports, each reaching this TCP port on 127.0.0.1.
  std::map<std::uint16_t, std::uint16_t> phonePorts;
  // The service discovery of the peer-to-peer modes, made on the main queue's MainQueue.
  std::function<std::shared_ptr<ServiceDiscovery>(std::shared_ptr<MainQueue>)> makeDiscovery;
};

class ModelHarness {
 public:
  static constexpr std::int64_t deviceID = 7;

  explicit ModelHarness(HarnessOptions options = {});
  ~ModelHarness();

  // Runs fn on the main queue and waits for it.
  void run(const std::function<void(AppModel&)>& fn);
  template <class F>
  auto read(F fn) {
    return main->sync([&] { return fn(*model); });
  }
  // Moves the manual clock one step at a time and lets the main queue run what fell due.
  void advance(std::chrono::seconds total);
  // Waits until `condition` holds on the main queue.
  bool waitUntil(const std::function<bool(AppModel&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connects and waits until the local proxy is up and capture was requested.
  bool connectUp();
  // The phone app goes away: once the peer serves `channels` channels, it drops them.
  bool dropPhoneChannels(std::size_t channels = 2);
  // The running usbMux transport, or none.
  std::shared_ptr<UsbMuxSession> usbMux();

  // The harness's own files (its usbmuxd socket and settings), gone with it.
  const testsupport::TempDir files;
  // The settings of this harness only (the hotspot's token and ports), never the user's.
  std::unique_ptr<UserDefaults> defaults;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> main;
  std::shared_ptr<MainQueue> mainQueue;
  // Shared with every log sink: transports that finish their teardown on their own
  // queues may still log after the harness is gone.
  std::shared_ptr<Journal> sharedJournal = std::make_shared<Journal>();
  Journal& journal = *sharedJournal;
  std::shared_ptr<RecordingDaemon> daemon = std::make_shared<RecordingDaemon>(sharedJournal);
  std::shared_ptr<FakePathMonitor> pathMonitor = std::make_shared<FakePathMonitor>();
  std::shared_ptr<FakePathMonitor> wifiMonitor = std::make_shared<FakePathMonitor>();
  NotificationCenter center;
  testpeer::TestPeer peer;
  std::unique_ptr<testing::FakeUsbmuxd> usbmuxd;
  testing::FakeUsbmuxd::Device device;
  std::shared_ptr<AppModel> model;

 private:
  AppModel::ObserverToken observer_;
};

// A SOCKS5 CONNECT to 127.0.0.1:port through the proxy at proxyPort; the socket is
// ready for data, or invalid.
UniqueFd socksConnect(std::uint16_t proxyPort, std::uint16_t port, std::uint8_t command = 1);

}  // namespace velmora::modeltest
