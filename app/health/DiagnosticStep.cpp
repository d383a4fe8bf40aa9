/*
 * Builds the pending rows of a run from the check table, so that rows and checks share their ids
 * and order, and gives the states their lower-case and upper-case names.
 */
#include "app/health/DiagnosticStep.h"

#include <cctype>

#include "app/health/DiagnosticsRun.h"

namespace velmora {

std::vector<DiagnosticStep> DiagnosticStep::initialSteps() {
  std::vector<DiagnosticStep> steps;
  for (const auto& check : diagnosticsChecks()) {
    steps.push_back({std::string(check.id), std::string(check.title), State::pending, "", ""});
  }
  return steps;
}

std::string_view toString(DiagnosticStep::State state) {
  switch (state) {
    case DiagnosticStep::State::pending:
      return "pending";
    case DiagnosticStep::State::running:
      return "running";
    case DiagnosticStep::State::passed:
      return "passed";
    case DiagnosticStep::State::warning:
      return "warning";
    case DiagnosticStep::State::failed:
      return "failed";
    case DiagnosticStep::State::skipped:
      return "skipped";
  }
  // Reached only by a value that is none of the enumerators.
  return "pending";
}

std::string upperName(DiagnosticStep::State state) {
  std::string text(toString(state));
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace velmora
