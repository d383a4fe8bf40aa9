/*
 * Reads the milliseconds from whichever alternative the variant holds and words the result for the
 * log, adding stage and detail on failure.
 */
#include "app/health/ProbeOutcome.h"

namespace velmora {

std::int64_t ProbeOutcome::ms() const {
  return std::visit([](const auto& v) { return v.ms; }, value);
}

std::string ProbeOutcome::summary() const {
  if (const auto* f = failure()) {
    std::string text = "FAIL " + f->stage;
    if (!f->detail.empty()) text += " (" + f->detail + ")";
    return text + " " + std::to_string(f->ms) + "ms";
  }
  return "ok " + std::to_string(ms()) + "ms";
}

}  // namespace velmora
