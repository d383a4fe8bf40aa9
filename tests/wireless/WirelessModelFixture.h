#pragma once
// An AppModel on a main queue driven by a manual clock, with a recording daemon
// client, a fake service discovery, a private settings file and fake interface
// addresses; the channels are real MuxClients. Runs in private namespaces (the
// proxy listens on its fixed port 1082), so it needs root.
#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

#include "app/connection/AppModel.h"
#include "platform/Clock.h"
#include "platform/InterfacePrefixes.h"
#include "platform/MainQueue.h"
#include "tests/connection/AppModelSteps.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"
#include "tests/wireless/FakeServiceDiscovery.h"

namespace velmora::testing {

// The daemon client as far as the model uses it: every capture request is recorded.
class RecordingDaemon final : public DaemonControl {
 public:
  struct Request {
    bool enabled;
    std::int64_t port;
  };
  void apply(bool enabled, std::int64_t socksPort, std::vector<std::string>, bool) override {
    std::lock_guard lock(mutex_);
    requests_.push_back({enabled, socksPort});
  }
  bool isUp() const override { return up_; }
  bool fullCapture() const override { return up_; }
  bool dns() const override { return up_; }
  std::string installStatusName() const override { return "enabled"; }
  void disableBeforeExit() override {}

  void setUp(bool up) { up_ = up; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The latest request: true = capture on, false = off, none = nothing asked yet.
  std::optional<bool> captureWanted() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) return std::nullopt;
    return requests_.back().enabled;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::atomic<bool> up_{false};
};

class WirelessModelFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any thread starts: namespaces are per thread.
    const std::string reason = testsupport::enterPrivateNamespaces();
    if (!reason.empty()) GTEST_SKIP() << reason;
    clock_ = std::make_shared<ManualClock>();
    mainSerial_ = SerialQueue::create("main", SerialQueue::Kind::dedicated, clock_);
    main_ = makeSerialMainQueue(mainSerial_);
    discovery_ = std::make_shared<FakeServiceDiscovery>(main_);
    daemon_ = std::make_shared<RecordingDaemon>();
    defaults_ = std::make_unique<UserDefaults>(dir_.file("defaults.json"));
    AppModelEnvironment env;
    env.mainQueue = main_;
    env.daemon = daemon_;
    USBMux::Options usb;
    usb.socketPath = dir_.file("no-usbmuxd");
    usb.log = [](const std::string&) {};
    env.usbmux = USBMux::create(usb);
    env.discovery = discovery_;
    env.defaults = defaults_.get();
    env.interfaceAddresses = [this] {
      std::lock_guard lock(addressesMutex_);
      return addresses_;
    };
    env.notifications = &notifications_;
    env.log = log_.sink();
    env.flushLog = [] {};
    model_ = mainSerial_->sync([&] { return AppModel::create(env); });
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const auto& line : log_.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    }
    if (model_) mainSerial_->sync([&] { AppModelSteps::stopAll(*model_); });
  }

  template <class F>
  auto onMain(F&& fn) {
    return mainSerial_->sync(std::forward<F>(fn));
  }
  // Runs what the main queue holds now.
  void drainMain() {
    onMain([] {});
  }
  // Moves the main queue's clock and runs what fell due.
  void advance(std::chrono::nanoseconds by) {
    clock_->advance(by);
    drainMain();
  }
  // Waits until `condition`, read on the main queue, holds.
  bool waitOnMain(const std::function<bool(AppModel&)>& condition) {
    return waitUntil([&] { return onMain([&] { return condition(*model_); }); });
  }
  void setAddresses(std::vector<std::pair<std::string, std::string>> addresses) {
    std::lock_guard lock(addressesMutex_);
    addresses_ = std::move(addresses);
  }
  void setPrefix(const std::string& prefix) {
    defaults_->setString(peerToPeerInterfacePrefixKey, prefix);
  }
  // With the daemon reporting capture up, the connect countdown ends at its next tick.
  void endCountdown() {
    daemon_->setUp(true);
    advance(std::chrono::seconds(1));
    ASSERT_FALSE(onMain([&] { return model_->connectCountdown().has_value(); }));
  }
  void connect(TransportMode mode) {
    onMain([&] {
      model_->setTransportMode(mode);
      model_->connect();
    });
  }

  testsupport::TempDir dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SerialQueue> mainSerial_;
  std::shared_ptr<MainQueue> main_;
  std::shared_ptr<FakeServiceDiscovery> discovery_;
  std::shared_ptr<RecordingDaemon> daemon_;
  std::unique_ptr<UserDefaults> defaults_;
  NotificationCenter notifications_;
  LogCapture log_;
  std::mutex addressesMutex_;
  std::vector<std::pair<std::string, std::string>> addresses_;
  std::shared_ptr<AppModel> model_;
};

}  // namespace velmora::testing
