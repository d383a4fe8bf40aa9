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

// Result of parseTuning: the five values (defaults unless a valid line set them),
// the accepted settings as "key=value" and the warnings, both in file order.
struct Tuning {
  int64_t mtu = 1500;
  int64_t tcpBufferSize = 65536;
  int64_t maxSessionCount = 4096;
  int64_t filterAAAA = 1;
  int64_t filterHTTPSRR = 0;
  std::vector<std::string> accepted;
  std::vector<std::string> warnings;

  bool operator==(const Tuning&) const = default;
};

// Parses the tuning file's text (UTF-8). Never fails: every bad line becomes a warning.
Tuning parseTuning(std::string_view text);

}  // namespace velmora
