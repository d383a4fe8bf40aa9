#pragma once
// ProbeOutcome: the result of one timed health probe, `ok` after some milliseconds
// or `failed` in a named stage with a detail text.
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
  // Nothing for `ok`.
  const Failed* failure() const { return std::get_if<Failed>(&value); }
  std::int64_t ms() const;

  // "ok 12ms", "FAIL socks-reply (0x05 refused: phone could not dial) 40ms",
  // "FAIL dns-or-connect 7ms" (no parenthesis for an empty detail).
  std::string summary() const;

  bool operator==(const ProbeOutcome&) const = default;
};

}  // namespace velmora
