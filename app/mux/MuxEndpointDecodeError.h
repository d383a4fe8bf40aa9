/*
 * Holds one of three decode failures as a comparable value, built through named factories and
 * inspected through the variant.
 */
#pragma once
// Why a destination block (or a SOCKS5 address) does not decode.
#include <cstdint>
#include <string>
#include <variant>

namespace velmora {

class MuxEndpointDecodeError {
 public:
  // Keeps the rejected type byte so that it can be reported.
  struct UnknownAtyp {
    std::uint8_t atyp = 0;
    bool operator==(const UnknownAtyp&) const = default;
  };
  struct Truncated {
    bool operator==(const Truncated&) const = default;
  };
  struct InvalidDomainEncoding {
    bool operator==(const InvalidDomainEncoding&) const = default;
  };
  using Value = std::variant<UnknownAtyp, Truncated, InvalidDomainEncoding>;

  // Not explicit, because the factories' braced returns convert through it.
  MuxEndpointDecodeError(Value value) : value_(value) {}
  static MuxEndpointDecodeError unknownAtyp(std::uint8_t a) { return {UnknownAtyp{a}}; }
  static MuxEndpointDecodeError truncated() { return {Truncated{}}; }
  static MuxEndpointDecodeError invalidDomainEncoding() { return {InvalidDomainEncoding{}}; }

  const Value& value() const { return value_; }
  // "unknownAtyp(2)", "truncated", "invalidDomainEncoding".
  std::string description() const;
  // Compares the payload too: unknownAtyp(2) differs from unknownAtyp(5).
  bool operator==(const MuxEndpointDecodeError&) const = default;

 private:
  Value value_;
};

}  // namespace velmora
