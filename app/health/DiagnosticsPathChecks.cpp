// The checks of the path: capture, name lookups and a real web request.
#include "app/health/DiagnosticsRun.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;

constexpr double captureTimeout = 5.0;
constexpr double dnsTimeout = 6.0;
constexpr double internetTimeout = 12.0;

}  // namespace

void Diagnostics::Run::capture(Diagnostics& d) {
  d.update("capture", State::running);
  if (!capturing) {
    d.update("capture", State::failed, "the tunnel is not up",
             "Velmora's background service has not taken over this computer's traffic. Click "
             "Disconnect, then Connect.");
    dns(d);
    return;
  }
  const std::int64_t before = counter();
  d.env_.systemProbeReply(
      captureTimeout, d.work_,
      onMainWith<bool>([run = shared_from_this(), before](Diagnostics& d, bool marker) {
        if (marker) {
          run->capturePassed = true;
          d.update("capture", State::passed,
                   "a connection made the normal way came back from the iPhone");
        } else if (run->forwarder && run->counter() > before) {
          run->capturePassed = true;
          d.update("capture", State::passed, "a connection made the normal way reached Velmora");
        } else {
          const bool conflict = run->offlineWhileCapturing || !run->otherTunnels.empty();
          d.update("capture", State::failed, "connections made the normal way do not reach Velmora",
                   conflict ? conflictAdvice(run->pathReason, run->otherTunnels)
                            : "The system is not sending this computer's traffic into Velmora. "
                              "Another VPN, firewall or web-protection tool is the usual cause. "
                              "Turn it off, then connect again.");
        }
        run->dns(d);
      }));
}

void Diagnostics::Run::dns(Diagnostics& d) {
  d.update("dns", State::running);
  d.env_.dnsProbe(dnsTimeout, d.work_,
                  probeStep(
                      "dns", "answered in ",
                      [](const Run& run) {
                        return run.capturePassed ? "Website names are not being looked up. Click "
                                                   "Disconnect, then Connect. If it "
                                                   "repeats, send the report to support."
                                                 : "Website names cannot be looked up because "
                                                   "this computer's traffic is not reaching "
                                                   "Velmora (see the step above).";
                      },
                      &Run::internet));
}

void Diagnostics::Run::internet(Diagnostics& d) {
  d.update("internet", State::running);
  d.env_.directProbe(
      internetTimeout, d.work_,
      probeStep(
          "internet", "a test page loaded in ",
          [](const Run&) {
            return "The pieces answer one by one, but an ordinary request still fails. Click "
                   "Disconnect, then Connect, and send the report to support if it repeats.";
          },
          &Run::end));
}

}  // namespace velmora
