// What the diagnostics window shows for the diagnostics' values, without a display.
#include <gtest/gtest.h>

#include "app/health/Diagnostics.h"
#include "app/ui/diagnostics/view/DiagnosticsView.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;

TEST(DiagnosticsView, StateMarks) {
  // The running state is not listed here; its row shows progress, as the next test checks.
  const std::pair<State, ViewSymbol> cases[] = {
      {State::pending, {"circle", ViewColour::tertiary}},
      {State::passed, {"checkmark.circle.fill", ViewColour::green}},
      {State::warning, {"exclamationmark.triangle.fill", ViewColour::orange}},
      {State::failed, {"xmark.circle.fill", ViewColour::red}},
      {State::skipped, {"minus.circle", ViewColour::secondary}},
  };
  for (const auto& [state, symbol] : cases)
    EXPECT_EQ(stateSymbol(state), symbol) << toString(state);
}

TEST(DiagnosticsView, WhileRunning) {
  auto steps = DiagnosticStep::initialSteps();
  steps[0].state = State::passed;
  steps[0].detail = "running, idle";
  steps[1].state = State::running;
  const auto view = diagnosticsView(steps, true, "", "", false);
  EXPECT_EQ(view.header, "Checking each part of the connection\u2026");
  ASSERT_EQ(view.rows.size(), steps.size());
  EXPECT_EQ(view.rows[0], (DiagnosticsRowView{"service",
                                              "Velmora background service",
                                              "running, idle",
                                              false,
                                              {"checkmark.circle.fill", ViewColour::green}}));
  EXPECT_TRUE(view.rows[1].showsProgress);
  EXPECT_FALSE(view.rows[2].showsProgress);
  EXPECT_EQ(view.rows[2].symbol.name, "circle");
  EXPECT_FALSE(view.runAgainEnabled);
  EXPECT_FALSE(view.copyEnabled);
  // Even with a report from an earlier run, Copy waits for this one.
  EXPECT_FALSE(diagnosticsView(steps, true, "", "old", true).copyEnabled);
}

TEST(DiagnosticsView, AfterARun) {
  auto steps = DiagnosticStep::initialSteps();
  steps[3].state = State::failed;
  steps[3].detail = "waiting for the iPhone";
  steps[3].advice = "Open the app.";
  steps[4].state = State::skipped;
  struct Case {
    std::string report;
    bool copied;
    bool copyEnabled;
    std::string copyTitle;
  };
  for (const Case& c : {Case{"", false, false, "Copy Report"},
                        Case{"r", false, true, "Copy Report"}, Case{"r", true, true, "Copied"}}) {
    const auto view = diagnosticsView(steps, false, "Open the app.", c.report, c.copied);
    EXPECT_EQ(view.header, "Open the app.");
    EXPECT_TRUE(view.runAgainEnabled);
    EXPECT_EQ(view.copyEnabled, c.copyEnabled);
    EXPECT_EQ(view.copyTitle, c.copyTitle);
    EXPECT_EQ(view.copyHelp,
              "Copies the results and a summary of this computer's network settings, to paste "
              "into an email to support.");
    // Advice never shows in a row; an empty detail shows nothing under the title.
    EXPECT_EQ(view.rows[3].detail, "waiting for the iPhone");
    EXPECT_EQ(view.rows[4].detail, "");
    EXPECT_EQ(view.rows[4].symbol.name, "minus.circle");
  }
}

}  // namespace
}  // namespace velmora
