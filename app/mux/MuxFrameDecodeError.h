#pragma once
// Why the inbound byte stream of a channel cannot be cut into frames; fatal for the channel.
#include <cstdint>
#include <string>
#include <variant>

namespace velmora {

class MuxFrameDecodeError {
 public:
  struct UnsupportedVersion {
    std::uint8_t version = 0;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  struct UnknownType {
    std::uint8_t type = 0;
    bool operator==(const UnknownType&) const = default;
  };
  using Value = std::variant<UnsupportedVersion, UnknownType>;

  MuxFrameDecodeError(Value value) : value_(value) {}
  static MuxFrameDecodeError unsupportedVersion(std::uint8_t v) { return {UnsupportedVersion{v}}; }
  static MuxFrameDecodeError unknownType(std::uint8_t t) { return {UnknownType{t}}; }

  const Value& value() const { return value_; }
  // Printed form used in log lines: "unsupportedVersion(2)", "unknownType(7)".
  std::string description() const;
  bool operator==(const MuxFrameDecodeError&) const = default;

 private:
  Value value_;
};

}  // namespace velmora
