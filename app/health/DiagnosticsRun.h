#pragma once
// One diagnostics run: what it read when it started and what its steps found. Its steps
// live one file per group: this computer (DiagnosticsComputerChecks.cpp), the phone
// (DiagnosticsPhoneChecks.cpp) and the path between them (DiagnosticsPathChecks.cpp).
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "app/health/Diagnostics.h"

namespace velmora {

// One run's inputs and findings; lives as long as its last pending step.
struct Diagnostics::Run : std::enable_shared_from_this<Diagnostics::Run> {
  std::weak_ptr<Diagnostics> owner;
  std::uint16_t port = defaultPort;
  bool forwarding = false;
  bool connected = false;
  std::shared_ptr<DiagnosticsForwarder> forwarder;
  bool plainForwarding = false;
  DiagnosticsDaemonValues daemon;
  bool capturing = false;
  // What the network step found, for the capture step's advice.
  bool offlineWhileCapturing = false;
  std::string pathReason;
  std::vector<std::string> otherTunnels;
  bool capturePassed = false;

  // Runs `next` on the main queue while the diagnostics still exist.
  std::function<void()> onMain(std::function<void(Diagnostics&)> next) {
    return [run = shared_from_this(), next = std::move(next)] {
      if (auto self = run->owner.lock()) {
        self->main_->async([run, next, weak = run->owner] {
          if (auto d = weak.lock()) next(*d);
        });
      }
    };
  }
  template <class T>
  std::function<void(T)> onMainWith(std::function<void(Diagnostics&, T)> next) {
    return [run = shared_from_this(), next = std::move(next)](T value) {
      if (auto self = run->owner.lock()) {
        self->main_->async([next, weak = run->owner, value = std::move(value)] {
          if (auto d = weak.lock()) next(*d, value);
        });
      }
    };
  }
  std::int64_t counter() const { return forwarder ? forwarder->totalConnections() : 0; }

  void skip(Diagnostics& d, std::initializer_list<const char*> ids, const char* detail) {
    for (const char* id : ids) d.update(id, DiagnosticStep::State::skipped, detail);
  }

  void service(Diagnostics& d);
  void network(Diagnostics& d);
  void port_(Diagnostics& d);
  void link(Diagnostics& d);
  void cellular(Diagnostics& d);
  void capture(Diagnostics& d);
  void dns(Diagnostics& d);
  void internet(Diagnostics& d);
  void end(Diagnostics& d);
  // The result handler of a step that is one probe: ok gives `okText` + ms + " ms", a
  // failure the outcome's text and the advice; then `next`.
  std::function<void(ProbeOutcome)> probeStep(const char* id, std::string okText,
                                              std::function<std::string(const Run&)> advice,
                                              void (Run::*next)(Diagnostics&));
};

}  // namespace velmora
