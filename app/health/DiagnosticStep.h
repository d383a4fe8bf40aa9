#pragma once
// One row of the diagnostics: a fixed key, its title, where the check stands, what it
// found and, for warnings and failures, what the user should do. A value.
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct DiagnosticStep {
  enum class State { pending, running, passed, warning, failed, skipped };

  std::string id;
  std::string title;
  State state = State::pending;
  std::string detail;
  std::string advice;

  // The eight checks in the order traffic meets them, all pending.
  static std::vector<DiagnosticStep> initialSteps();

  bool operator==(const DiagnosticStep&) const = default;
};

// "pending", "running", ... (the case names).
std::string_view toString(DiagnosticStep::State state);
// "PENDING", "RUNNING", ...
std::string upperName(DiagnosticStep::State state);

}  // namespace velmora
