/*
 * Turns the published steps and flags into the window's contents, one row per step in the given
 * order, with stateSymbol() picking each row's mark. While a run is going, the header shows the
 * checking text and both buttons are disabled.
 */
#include "app/ui/diagnostics/view/DiagnosticsView.h"

#include "app/health/Diagnostics.h"

namespace velmora {

ViewSymbol stateSymbol(DiagnosticStep::State state) {
  using State = DiagnosticStep::State;
  switch (state) {
    case State::pending:
      return {"circle", ViewColour::tertiary};
    // No symbol name here: diagnosticsView() sets the row's progress flag for this state, and the
    // spinner takes the mark's place.
    case State::running:
      return {"", ViewColour::secondary};
    case State::passed:
      return {"checkmark.circle.fill", ViewColour::green};
    case State::warning:
      return {"exclamationmark.triangle.fill", ViewColour::orange};
    case State::failed:
      return {"xmark.circle.fill", ViewColour::red};
    case State::skipped:
      return {"minus.circle", ViewColour::secondary};
  }
  // Reached only for a value outside the enumerators, which then looks like a pending step.
  return {"circle", ViewColour::tertiary};
}

DiagnosticsViewState diagnosticsView(const std::vector<DiagnosticStep>& steps, bool running,
                                     const std::string& summary, const std::string& report,
                                     bool copied) {
  DiagnosticsViewState view;
  view.header = running ? Diagnostics::checkingText : summary;
  for (const auto& step : steps) {
    // The advice reaches the user through the summary, never in the rows.
    view.rows.push_back({step.id, step.title, step.detail,
                         step.state == DiagnosticStep::State::running, stateSymbol(step.state)});
  }
  view.runAgainEnabled = !running;
  view.copyTitle = copied ? "Copied" : "Copy Report";
  view.copyEnabled = !running && !report.empty();
  view.copyHelp =
      "Copies the results and a summary of this computer's network settings, to paste into an "
      "email to support.";
  return view;
}

}  // namespace velmora
