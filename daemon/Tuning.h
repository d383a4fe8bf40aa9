#pragma once
// The daemon's tuning values and the parser of the tuning file's text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// One key of the tuning file with its default and inclusive allowed range.
struct TuningRange {
  std::string_view key;
  int64_t defaultValue;
  int64_t lower;
  int64_t upper;
};

// The fixed table of keys, in the order the effective-values line names them.
inline constexpr TuningRange tuningRanges[] = {
    {"mtu", 1500, 1280, 65535},
    {"tcp-buffer-size", 65536, 4096, 1048576},
    {"max-session-count", 4096, 64, 65535},
    {"filter-aaaa", 1, 0, 1},
    {"filter-https-rr", 0, 0, 1},
};

// The default of `key` from the table: the one place the defaults are written.
constexpr int64_t tuningDefault(std::string_view key) {
  for (const TuningRange& range : tuningRanges) {
    if (range.key == key) return range.defaultValue;
  }
  return 0;
}

// Result of parseTuning: the five values (defaults unless a valid line set them),
// the accepted settings as "key=value" and the warnings, both in file order.
struct Tuning {
  int64_t mtu = tuningDefault("mtu");
  int64_t tcpBufferSize = tuningDefault("tcp-buffer-size");
  int64_t maxSessionCount = tuningDefault("max-session-count");
  int64_t filterAAAA = tuningDefault("filter-aaaa");
  int64_t filterHTTPSRR = tuningDefault("filter-https-rr");
  std::vector<std::string> accepted;
  std::vector<std::string> warnings;

  bool operator==(const Tuning&) const = default;
};

// Parses the tuning file's text (UTF-8). Never fails: every bad line becomes a warning.
Tuning parseTuning(std::string_view text);

}  // namespace velmora
