#include "app/health/DiagnosticsRun.h"

namespace velmora {

using State = DiagnosticStep::State;

std::function<void(ProbeOutcome)> Diagnostics::Run::probeStep(
    const char* id, std::string okText, std::function<std::string(const Run&)> advice,
    void (Run::*next)(Diagnostics&)) {
  return onMainWith<ProbeOutcome>(
      [run = shared_from_this(), id, okText, advice, next](Diagnostics& d, ProbeOutcome outcome) {
        if (outcome.isOk()) {
          d.update(id, State::passed, okText + std::to_string(outcome.ms()) + " ms");
        } else {
          d.update(id, State::failed, outcome.summary(), advice(*run));
        }
        ((*run).*next)(d);
      });
}

void Diagnostics::Run::end(Diagnostics& d) {
  d.finish(shared_from_this());
}

}  // namespace velmora
