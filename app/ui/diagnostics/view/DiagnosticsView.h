#pragma once
// What the diagnostics window shows, as a pure function of the diagnostics' published
// values and the window's "copied" flag; no Qt.
#include <string>
#include <vector>

#include "app/health/DiagnosticStep.h"
#include "app/ui/view/MenuBarView.h"

namespace velmora {

struct DiagnosticsRowView {
  std::string id;
  std::string title;
  std::string detail;          // shown under the title only when not empty
  bool showsProgress = false;  // a small spinner instead of the symbol
  ViewSymbol symbol;           // the state's mark when not showing progress
  bool operator==(const DiagnosticsRowView&) const = default;
};

struct DiagnosticsViewState {
  std::string header;
  std::vector<DiagnosticsRowView> rows;
  bool runAgainEnabled = false;
  std::string copyTitle;
  bool copyEnabled = false;
  std::string copyHelp;
  bool operator==(const DiagnosticsViewState&) const = default;
};

inline constexpr int diagnosticsWindowWidth = 460;
inline constexpr const char* diagnosticsWindowTitle = "Velmora Diagnostics";

DiagnosticsViewState diagnosticsView(const std::vector<DiagnosticStep>& steps, bool running,
                                     const std::string& summary, const std::string& report,
                                     bool copied);

// The state's mark: "circle" tertiary, "checkmark.circle.fill" green, ...
ViewSymbol stateSymbol(DiagnosticStep::State state);

}  // namespace velmora
