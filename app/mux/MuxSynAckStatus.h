#pragma once
// The SYN_ACK status byte; raw values 4 to 255 are no status.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

enum class MuxSynAckStatus : std::uint8_t {
  ok = 0,
  generalFailure = 1,
  hostUnreachable = 2,
  connectionRefused = 3,
};

// The status for a wire byte, or nothing for 4 to 255.
std::optional<MuxSynAckStatus> muxSynAckStatusFromRaw(std::uint8_t raw);

// "ok", "generalFailure", "hostUnreachable" or "connectionRefused" (used in log lines).
std::string_view name(MuxSynAckStatus status);

}  // namespace velmora
