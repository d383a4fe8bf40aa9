#include "daemon/contract/DaemonConfig.h"

namespace velmora {

namespace {

// A decimal number of 1 to `maxDigits` digits at most `max`; advances `at`.
bool takeNumber(std::string_view text, size_t& at, size_t maxDigits, unsigned max) {
  unsigned value = 0;
  size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // The digit cap also keeps value from overflowing. Leading zeros count as digits: with a cap
    // of 3, "010" gives 10 and "0010" fails.
    if (++digits > maxDigits) return false;
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    ++at;
  }
  return digits > 0 && value <= max;
}

}  // namespace

DaemonConfig DaemonConfig::disabled() {
  return DaemonConfig{false, 1082, {}, false};
}

bool DaemonConfig::scopedRoutesValid() const {
  for (const auto& r : scopedRoutes) {
    if (!isIPv4Network(r)) return false;
  }
  return true;
}

bool isIPv4Network(std::string_view text) {
  size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (!takeNumber(text, at, 3, 255)) return false;
    const char separator = octet < 3 ? '.' : '/';
    if (at >= text.size() || text[at] != separator) return false;
    ++at;
  }
  return takeNumber(text, at, 2, 32) && at == text.size();
}

}  // namespace velmora
