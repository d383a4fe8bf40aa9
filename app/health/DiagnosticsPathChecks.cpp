// The checks of the path: capture, name lookups and a real web request.
#include "app/health/DiagnosticsRun.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;

constexpr double captureTimeout = 5.0;
constexpr double dnsTimeout = 6.0;
constexpr double internetTimeout = 12.0;

}  // namespace

// Accepts either of two proofs: the probe's reply came back, or the forwarder's connection count
// rose while the probe ran. The second still shows that traffic enters Velmora when the reply
// itself fails to return.
void checkCapture(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  if (!run->capturing) {
    done({State::failed, "the tunnel is not up",
          "Velmora's background service has not taken over this computer's traffic. Click "
          "Disconnect, then Connect."});
    return;
  }
  // Taken before the probe starts so that its own connection shows as growth, for example from 12
  // to 13.
  const std::int64_t before = run->counter();
  run->env->systemProbeReply(
      captureTimeout, run->work, run->onMain<bool>([run, done, before](bool marker) {
        if (marker) {
          run->capturePassed = true;
          done({State::passed, "a connection made the normal way came back from the iPhone"});
        } else if (run->forwarder && run->counter() > before) {
          // Set in both passing branches, because the name lookup step picks its advice by this
          // flag and would otherwise send the user back to a step that passed.
          run->capturePassed = true;
          done({State::passed, "a connection made the normal way reached Velmora"});
        } else {
          // Uses what the network step left in the run. Being offline while capturing is enough
          // even with no other tunnel listed; `conflictAdvice` has a text for that case.
          const bool conflict = run->offlineWhileCapturing || !run->otherTunnels.empty();
          done({State::failed, "connections made the normal way do not reach Velmora",
                conflict ? Diagnostics::conflictAdvice(run->pathReason, run->otherTunnels)
                         : "The system is not sending this computer's traffic into Velmora. "
                           "Another VPN, firewall or web-protection tool is the usual cause. "
                           "Turn it off, then connect again."});
        }
      }));
}

void checkDns(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  run->env->dnsProbe(dnsTimeout, run->work,
                     run->probeResult(
                         "answered in ",
                         [run] {
                           // Runs only when the probe fails, on the main queue, where the capture
                           // step also writes this flag.
                           return run->capturePassed
                                      ? "Website names are not being looked up. Click "
                                        "Disconnect, then Connect. If it "
                                        "repeats, send the report to support."
                                      : "Website names cannot be looked up because "
                                        "this computer's traffic is not reaching "
                                        "Velmora (see the step above).";
                         },
                         std::move(done)));
}

// Unlike the cellular step, this one hands its probe no local port. Its advice therefore speaks of
// an ordinary request that fails although the separate parts answer.
void checkInternet(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  run->env->directProbe(
      internetTimeout, run->work,
      run->probeResult(
          "a test page loaded in ",
          [] {
            return "The pieces answer one by one, but an ordinary request still fails. Click "
                   "Disconnect, then Connect, and send the report to support if it repeats.";
          },
          std::move(done)));
}

}  // namespace velmora
