#include "app/health/ProbeOutcome.h"

namespace velmora {

std::int64_t ProbeOutcome::ms() const {
  return std::visit([](const auto& v) { return v.ms; }, value);
}

std::string ProbeOutcome::summary() const {
  if (const auto* ok = std::get_if<Ok>(&value)) return "ok " + std::to_string(ok->ms) + "ms";
  const auto& failed = std::get<Failed>(value);
  std::string text = "FAIL " + failed.stage;
  if (!failed.detail.empty()) text += " (" + failed.detail + ")";
  return text + " " + std::to_string(failed.ms) + "ms";
}

}  // namespace velmora
