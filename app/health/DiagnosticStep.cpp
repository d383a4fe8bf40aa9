#include "app/health/DiagnosticStep.h"

#include <cctype>

namespace velmora {

std::vector<DiagnosticStep> DiagnosticStep::initialSteps() {
  const auto step = [](std::string id, std::string title) {
    return DiagnosticStep{std::move(id), std::move(title), State::pending, "", ""};
  };
  return {
      step("service", "Velmora background service"),
      step("network", "This computer's network"),
      step("port", "Velmora's local port"),
      step("link", "Connection to the iPhone"),
      step("cellular", "Internet from the iPhone"),
      step("capture", "This computer's traffic enters Velmora"),
      step("dns", "Name lookups"),
      step("internet", "Websites through Velmora"),
  };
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
  return "pending";
}

std::string upperName(DiagnosticStep::State state) {
  std::string text(toString(state));
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace velmora
