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

void Diagnostics::Run::link(Diagnostics& d) {
  d.update("link", State::running);
  // One of the probe's answer and the guard delivers; the other finds the flag set.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  auto deliver = onMainWith<std::vector<MuxChannelProbeResult>>(
      [run = shared_from_this()](Diagnostics& d, std::vector<MuxChannelProbeResult> results) {
        std::vector<const MuxChannelProbeResult*> answering;
        for (const auto& result : results) {
          if (answered(result)) answering.push_back(&result);
        }
        if (answering.empty()) {
          d.update("link", State::failed,
                   run->connected ? "the iPhone stopped answering" : "waiting for the iPhone",
                   "The iPhone is not connected. On the iPhone, open Skiffline, tap Start "
                   "Quayline, and keep Skiffline on screen. For the hotspot method, scan the "
                   "code this computer shows.");
          run->skip(d, {"cellular", "capture", "dns", "internet"}, needsLinkDetail);
          d.finish(run);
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
          if (cellularFlag(status->line) == false) {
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
        d.update("link", state, detail, advice);
        run->cellular(d);
      });
  auto guard = std::make_shared<TimerHandle>();
  auto once = [delivered, deliver, guard](std::vector<MuxChannelProbeResult> results) {
    if (delivered->exchange(true)) return;
    guard->cancel();
    deliver(std::move(results));
  };
  *guard = d.work_->after(linkGuard, [once] { once({}); });
  if (!forwarder) {
    // Between reconnect attempts a multiplexing transport has no forwarder: no channel
    // can answer.
    once({});
    return;
  }
  forwarder->probeChannels(linkTimeout, once);
}
void Diagnostics::Run::cellular(Diagnostics& d) {
  d.update("cellular", State::running);
  auto done = probeStep(
      "cellular", "a test page loaded through the iPhone in ",
      [](const Run&) {
        return "The iPhone is connected but cannot reach the internet over cellular. On the "
               "iPhone, "
               "check that Cellular Data is on, there is signal, and Skiffline is on screen.";
      },
      &Run::capture);
  if (port == 0) {
    done(ProbeOutcome::failed("connect-local", "bad port", 0));
    return;
  }
  d.env_.proxiedProbe(port, cellularTimeout, d.work_, done);
}

}  // namespace velmora
