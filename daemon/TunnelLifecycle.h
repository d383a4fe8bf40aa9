#pragma once
// The tunnel state machine: brings the tunnel to match the desired capture
// request, one Session (with its own resources) per start attempt. Lives on the
// tunnel queue; apply() must be called there. Results of a session are taken only
// while it is current and in the phase that expects them.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/TunnelResources.h"
#include "daemon/contract/DaemonConfig.h"
#include "platform/SerialQueue.h"

namespace velmora {

class TunnelLifecycle : public std::enable_shared_from_this<TunnelLifecycle> {
 public:
  enum class Phase { idle, checking, preparing, startingDNS, startingEngine, up, stopping };

  struct Session {
    DaemonConfig config;
    std::shared_ptr<TunnelResources> resources;
    bool engineStarted = false;
    bool engineExited = false;
    TimerHandle timeout;  // the pending start-up or stop time-out
  };

  using ResourceFactory = std::function<std::shared_ptr<TunnelResources>(const DaemonConfig&)>;
  // The engine's stop request; never blocks. Tests pass a fake.
  using StopRequest = std::function<int()>;

  static std::shared_ptr<TunnelLifecycle> create(std::shared_ptr<SerialQueue> queue,
                                                 ResourceFactory makeResources,
                                                 std::function<void(const std::string&)> log,
                                                 StopRequest requestEngineStop);

  // The only entry; on the tunnel queue (anything else aborts the process).
  void apply(const DaemonConfig& config);

  // Runs on the tunnel queue after every step that may have changed what the status
  // reports (apply, each resource callback, each time-out).
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

  // Read on the tunnel queue by the status.
  Phase phase() const { return phase_; }
  const std::optional<std::string>& lastError() const { return lastError_; }
  const std::shared_ptr<Session>& session() const { return session_; }

  static constexpr std::chrono::duration<double> startupTimeout{10.0};
  static constexpr std::chrono::duration<double> stopTimeout{5.0};

 private:
  TunnelLifecycle(std::shared_ptr<SerialQueue> queue, ResourceFactory makeResources,
                  std::function<void(const std::string&)> log, StopRequest requestEngineStop);

  // Wraps a resource callback: hops to the queue and runs `step` only while the
  // lifecycle exists and `session` is still the current one.
  template <class... Args>
  std::function<void(Args...)> onQueue(const std::shared_ptr<Session>& session,
                                       void (TunnelLifecycle::*step)(Args...));
  TimerHandle arm(std::chrono::duration<double> delay, void (TunnelLifecycle::*step)());

  void startIfNeeded();
  void socksChecked();
  void dnsReady();
  void startEngine();
  void engineReady();
  void finishStartup();
  void engineExited(int32_t code);
  void stepFailed(std::string text);
  void startupTimedOut();
  void stopTimedOut();
  void fail(const std::string& text);
  void stop();
  void finishStop();
  void requireQueue() const;
  void applyNow(const DaemonConfig& config);
  void changed() const {
    if (onChange_) onChange_();
  }

  const std::shared_ptr<SerialQueue> queue_;
  const ResourceFactory makeResources_;
  const std::function<void(const std::string&)> log_;
  const StopRequest requestEngineStop_;
  std::shared_ptr<Session> session_;
  std::optional<DaemonConfig> desired_;
  Phase phase_ = Phase::idle;
  std::optional<std::string> lastError_;
  std::function<void()> onChange_;
};

// The phase's text in the status object: "idle", "checking", ... "stopping".
std::string_view phaseName(TunnelLifecycle::Phase phase);

}  // namespace velmora
