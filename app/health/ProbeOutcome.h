#pragma once
// The result of one timed probe: ok after some milliseconds, or failed in a named stage
// with a detail text. Values; any thread.
#include <cstdint>
#include <string>
#include <variant>

namespace velmora {

struct ProbeOutcome {
  struct Ok {
    std::int64_t ms = 0;
    bool operator==(const Ok&) const = default;
  };
  struct Failed {
    std::string stage;
    std::string detail;
    std::int64_t ms = 0;
    bool operator==(const Failed&) const = default;
  };

  std::variant<Ok, Failed> value;

  static ProbeOutcome ok(std::int64_t ms) { return {Ok{ms}}; }
  static ProbeOutcome failed(std::string stage, std::string detail, std::int64_t ms) {
    return {Failed{std::move(stage), std::move(detail), ms}};
  }
  bool isOk() const { return std::holds_alternative<Ok>(value); }
  std::int64_t ms() const;

  // "ok 12ms", "FAIL stage (detail) 12ms", "FAIL stage 12ms".
  std::string summary() const;
  bool operator==(const ProbeOutcome&) const = default;
};

}  // namespace velmora
