// The checks of the phone: the link to it and its cellular internet.
#include <atomic>

#include "app/health/DiagnosticsRun.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;
using namespace std::chrono_literals;

constexpr double linkTimeout = 3.0;
// The channel probe answers within its timeout plus one poll; past this the link step
// goes on as if no channel had answered.
constexpr auto linkGuard = 4s;
constexpr double cellularTimeout = 12.0;

bool answered(const MuxChannelProbeResult& result) {
  return std::holds_alternative<MuxChannelProbeResult::Status>(result.outcome) ||
         std::holds_alternative<MuxChannelProbeResult::Alive>(result.outcome);
}

}  // namespace

void checkLink(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  if (run->plainForwarding) {
    // Plain forwarding has no channel to probe: the connection flag is all there is.
    if (!run->connected) {
      done({State::failed, "waiting for the iPhone",
            "The iPhone is not connected. On the iPhone, open Skiffline and tap Start "
            "Quayline.",
            Diagnostics::needsLinkDetail});
      return;
    }
    done({State::passed, "connected"});
    return;
  }
  // One of the probe's answer and the guard delivers; the other finds the flag set.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  auto deliver = run->onMain<std::vector<MuxChannelProbeResult>>(
      [run, done](std::vector<MuxChannelProbeResult> results) {
        std::vector<const MuxChannelProbeResult*> answering;
        for (const auto& result : results) {
          if (answered(result)) answering.push_back(&result);
        }
        if (answering.empty()) {
          done({State::failed,
                run->connected ? "the iPhone stopped answering" : "waiting for the iPhone",
                "The iPhone is not connected. On the iPhone, open Skiffline, tap Start "
                "Quayline, and keep Skiffline on screen. For the hotspot method, scan the "
                "code this computer shows.",
                Diagnostics::needsLinkDetail});
          return;
        }
        const MuxChannelProbeResult* best = answering.front();
        for (const auto* result : answering) {
          if (result->elapsed < best->elapsed) best = result;
        }
        std::string detail = "the iPhone answered in " +
                             std::to_string(static_cast<std::int64_t>(best->elapsed * 1000.0)) +
                             " ms";
        State state = State::passed;
        std::string advice;
        if (const auto* status = std::get_if<MuxChannelProbeResult::Status>(&best->outcome)) {
          if (Diagnostics::cellularFlag(status->line) == false) {
            detail += ", but it reports no cellular connection";
            state = State::warning;
            advice =
                "the iPhone says cellular data is not available. Check Settings > Cellular on "
                "the iPhone, and the signal.";
          }
        }
        if (answering.size() < results.size()) {
          detail += " (" + std::to_string(answering.size()) + " of " +
                    std::to_string(results.size()) + " channels)";
        }
        done({state, detail, advice});
      });
  auto guard = std::make_shared<TimerHandle>();
  auto once = [delivered, deliver, guard](std::vector<MuxChannelProbeResult> results) {
    if (delivered->exchange(true)) return;
    guard->cancel();
    deliver(std::move(results));
  };
  *guard = run->work->after(linkGuard, [once] { once({}); });
  if (!run->forwarder) {
    // Between reconnect attempts a multiplexing transport has no forwarder: no channel
    // can answer.
    once({});
    return;
  }
  run->forwarder->probeChannels(linkTimeout, once);
}

void checkCellular(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  auto result = run->probeResult(
      "a test page loaded through the iPhone in ",
      [] {
        return "The iPhone is connected but cannot reach the internet over cellular. On the "
               "iPhone, check that Cellular Data is on, there is signal, and Skiffline is on "
               "screen.";
      },
      std::move(done));
  if (run->port == 0) {
    result(ProbeOutcome::failed("connect-local", "bad port", 0));
    return;
  }
  run->env->proxiedProbe(run->port, cellularTimeout, run->work, result);
}

}  // namespace velmora
