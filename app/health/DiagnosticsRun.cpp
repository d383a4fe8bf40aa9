/*
 * Holds the step table and the helpers that bring a check's late answer back to the main queue.
 * The table order is also a data order: the service step fills what the network and capture steps
 * read, and capture sets the flag behind the name lookup advice. Pending callbacks keep the run
 * alive but not the diagnostics.
 */
#include "app/health/DiagnosticsRun.h"

namespace velmora {
namespace {

// What the user sees, in this order.
constexpr DiagnosticsCheck checks[] = {
    {"service", "Velmora background service", checkService},
    {"network", "This computer's network", checkNetwork},
    {"port", "Velmora's local port", checkPort},
    {"link", "Connection to the iPhone", checkLink},
    {"cellular", "Internet from the iPhone", checkCellular},
    {"capture", "This computer's traffic enters Velmora", checkCapture},
    {"dns", "Name lookups", checkDns},
    {"internet", "Websites through Velmora", checkInternet},
};

}  // namespace

std::span<const DiagnosticsCheck> diagnosticsChecks() {
  return checks;
}

// The owner is tested before queueing and again when the task runs, since it can disappear in
// between. The lock then holds it for as long as `next` runs.
std::function<void()> DiagnosticsRun::onMain(std::function<void()> next) {
  return [run = shared_from_this(), next = std::move(next)] {
    if (run->owner.expired()) return;
    run->main->async([run, next] {
      if (const auto alive = run->owner.lock()) next();
    });
  };
}

std::function<void(ProbeOutcome)> DiagnosticsRun::probeResult(std::string okText,
                                                              std::function<std::string()> advice,
                                                              Done done) {
  return onMain<ProbeOutcome>([okText, advice, done](ProbeOutcome outcome) {
    if (outcome.isOk()) {
      done({DiagnosticStep::State::passed, okText + std::to_string(outcome.ms()) + " ms"});
    } else {
      done({DiagnosticStep::State::failed, outcome.summary(), advice()});
    }
  });
}

}  // namespace velmora
