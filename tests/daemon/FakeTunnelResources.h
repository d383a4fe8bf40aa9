#pragma once
// TunnelResources that record each call and hand their callbacks to the test,
// which fires them from its own thread as the real queues would.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/TunnelLifecycle.h"
#include "daemon/TunnelResources.h"

namespace velmora::testsupport {

class FakeTunnelResources : public TunnelResources {
 public:
  explicit FakeTunnelResources(std::shared_ptr<std::vector<std::string>> calls)
      : calls_(std::move(calls)) {}

  // Failures to inject, by step.
  std::optional<std::string> prepareError, routesError, dnsInstallError;
  std::string name = "utun7";
  // Runs inside prepare, on the tunnel queue, once the interface has its name.
  std::function<void()> duringPrepare;

  std::optional<std::string> interfaceName() const override {
    const std::lock_guard<std::mutex> lock(mutex_);
    return interfaceName_;
  }
  void checkSocks(Ready onReady, Failure onFailure) override {
    record("checkSocks");
    const std::lock_guard<std::mutex> lock(mutex_);
    socksReady = std::move(onReady);
    socksFailure = std::move(onFailure);
  }
  Result<void, DaemonError> prepare() override {
    record("prepare");
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      interfaceName_ = name;
    }
    if (duringPrepare) duringPrepare();
    const std::lock_guard<std::mutex> lock(mutex_);
    if (prepareError) return fail(daemonError(*prepareError));
    return {};
  }
  void startDNS(Ready onReady, Failure onFailure) override {
    record("startDNS");
    const std::lock_guard<std::mutex> lock(mutex_);
    dnsReady = std::move(onReady);
    dnsFailure = std::move(onFailure);
  }
  void startEngine(Ready onReady, Exit onExit) override {
    record("startEngine");
    const std::lock_guard<std::mutex> lock(mutex_);
    engineReady = std::move(onReady);
    engineExit = std::move(onExit);
  }
  Result<void, DaemonError> installRoutes() override {
    record("installRoutes");
    if (routesError) return fail(DaemonError{"VelmoraDaemon.Routes", 1, *routesError});
    return {};
  }
  Result<void, DaemonError> installDNS() override {
    record("installDNS");
    if (dnsInstallError) return fail(DaemonError{"VelmoraDaemon.DNS", 2, *dnsInstallError});
    return {};
  }
  void removeDNS() override { record("removeDNS"); }
  void restoreRoutes() override { record("restoreRoutes"); }
  void stopDNSProxy() override { record("stopDNSProxy"); }
  void teardown() override {
    record("teardown");
    const std::lock_guard<std::mutex> lock(mutex_);
    interfaceName_.reset();
  }

  // The callbacks the lifecycle handed over (copied out under the lock).
  template <class F>
  F take(F FakeTunnelResources::*member) {
    // A copy is returned, so the caller runs the callback after the lock is gone and the callback
    // may call back into this object. It is empty if its step has not been started.
    const std::lock_guard<std::mutex> lock(mutex_);
    return this->*member;
  }

  Ready socksReady, dnsReady, engineReady;
  Failure socksFailure, dnsFailure;
  Exit engineExit;

 private:
  // Takes the mutex itself, so callers lock only after it returns; std::mutex is not recursive and
  // would deadlock otherwise.
  void record(const std::string& call) {
    const std::lock_guard<std::mutex> lock(mutex_);
    calls_->push_back(call);
  }
  mutable std::mutex mutex_;
  std::shared_ptr<std::vector<std::string>> calls_;
  std::optional<std::string> interfaceName_;
};

// Takes a session just applied (its lifecycle checking) on to `phase`: startingDNS,
// startingEngine or up, by firing the callbacks it handed to `resources` in the order the
// lifecycle awaits them (the DNS proxy's only where it started one). `settle` lets each
// reach the tunnel queue before the next. The other phases no callback leads to.
inline void driveTo(TunnelLifecycle::Phase phase, FakeTunnelResources& resources,
                    const std::function<void()>& settle) {
  using Phase = TunnelLifecycle::Phase;
  const auto fire = [&](TunnelResources::Ready FakeTunnelResources::*step) {
    resources.take(step)();
    settle();
  };
  switch (phase) {
    case Phase::checking:
      return;
    case Phase::startingDNS:
      fire(&FakeTunnelResources::socksReady);
      return;
    case Phase::startingEngine:
    case Phase::up:
      fire(&FakeTunnelResources::socksReady);
      if (resources.take(&FakeTunnelResources::dnsReady)) fire(&FakeTunnelResources::dnsReady);
      if (phase == Phase::up) fire(&FakeTunnelResources::engineReady);
      return;
    case Phase::idle:
    case Phase::preparing:
    case Phase::stopping:
      break;
  }
  ADD_FAILURE() << "no callback drives a session to " << phaseName(phase);
}

}  // namespace velmora::testsupport
