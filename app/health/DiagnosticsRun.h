#pragma once
// One diagnostics run as its steps see it, and the table of the steps. Internal to the
// diagnostics: the runner (Diagnostics.cpp) starts each step in table order; the steps'
// checks live one file per group: this computer (DiagnosticsComputerChecks.cpp), the phone
// (DiagnosticsPhoneChecks.cpp) and the path between them (DiagnosticsPathChecks.cpp).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/health/Diagnostics.h"

namespace velmora {

// What one step found.
struct DiagnosticsStepResult {
  DiagnosticsStepResult(DiagnosticStep::State state, std::string detail, std::string advice = {},
                        const char* skipRest = nullptr)
      : state(state), detail(std::move(detail)), advice(std::move(advice)), skipRest(skipRest) {}

  DiagnosticStep::State state;
  std::string detail;
  std::string advice;
  // Set when the later steps cannot run without what this one found missing: they are
  // skipped with this detail and the run ends.
  const char* skipRest = nullptr;
};

// One run's inputs and findings; lives as long as its last pending step. Main queue;
// `forwarder` and `counter()` from any thread.
struct DiagnosticsRun : std::enable_shared_from_this<DiagnosticsRun> {
  // Delivers a step's result, on the main queue, once.
  using Done = std::function<void(DiagnosticsStepResult)>;

  std::weak_ptr<Diagnostics> owner;
  std::shared_ptr<MainQueue> main;
  std::shared_ptr<SerialQueue> work;
  std::shared_ptr<const DiagnosticsEnvironment> env;
  Diagnostics::ModelReader model;

  // Read once when the run starts.
  std::uint16_t port = Diagnostics::defaultPort;
  bool forwarding = false;
  bool connected = false;
  std::shared_ptr<DiagnosticsForwarder> forwarder;
  bool plainForwarding = false;

  // Read by the service step, after its wait.
  DiagnosticsDaemonValues daemon;
  bool capturing = false;
  // What the network step found, for the capture step's advice.
  bool offlineWhileCapturing = false;
  std::string pathReason;
  std::vector<std::string> otherTunnels;
  // For the name lookup step's advice.
  bool capturePassed = false;

  // Runs `next` on the main queue while the diagnostics still exist.
  std::function<void()> onMain(std::function<void()> next);
  template <class T>
  std::function<void(T)> onMain(std::function<void(T)> next) {
    return [run = shared_from_this(), next = std::move(next)](T value) {
      if (run->owner.expired()) return;
      run->main->async([run, next, value = std::move(value)] {
        if (const auto alive = run->owner.lock()) next(value);
      });
    };
  }
  std::int64_t counter() const { return forwarder ? forwarder->totalConnections() : 0; }

  // The result of a step that is one probe, on the main queue: ok gives `okText` + ms +
  // " ms", a failure the outcome's text and `advice()`.
  std::function<void(ProbeOutcome)> probeResult(std::string okText,
                                                std::function<std::string()> advice, Done done);
};

// A step's check: starts on the main queue and calls `done` exactly once, on the main
// queue, while the diagnostics exist (from the check itself or through `run->onMain`).
using DiagnosticsCheckRun = void (*)(const std::shared_ptr<DiagnosticsRun>& run,
                                     DiagnosticsRun::Done done);

// One row of the table: the step's fixed key, its title as shown, and its check.
struct DiagnosticsCheck {
  std::string_view id;
  std::string_view title;
  DiagnosticsCheckRun run;
};

// The eight steps in the order traffic meets them.
std::span<const DiagnosticsCheck> diagnosticsChecks();

// This computer (DiagnosticsComputerChecks.cpp).
void checkService(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
void checkNetwork(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
void checkPort(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
// The phone (DiagnosticsPhoneChecks.cpp).
void checkLink(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
void checkCellular(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
// The path (DiagnosticsPathChecks.cpp).
void checkCapture(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
void checkDns(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);
void checkInternet(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done);

}  // namespace velmora
