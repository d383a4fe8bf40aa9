#pragma once
// The control socket's framing, both ways: a 4-byte big-endian length (1 to
// 65536) and that many bytes of one JSON object.
//   requests: {"id": N, "method": "apply", "config": {...}} and {"id": N, "method": "status"}
//   replies:  {"id": N, "accepted": true|false} and {"id": N, "status": {...} or null}
// N is the client's request number, echoed so replies may come in any order.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora {

inline constexpr uint32_t maxControlFrameBytes = 65536;
inline constexpr const char* controlSocketPath = "/var/run/velmora/com.velmora.connect.daemon.xpc";

// The frame (length prefix and body) for one message.
std::string encodeControlFrame(const nlohmann::json& message);

// The body length of a frame from its 4 header bytes; none when out of range.
std::optional<uint32_t> controlFrameLength(const uint8_t header[4]);

}  // namespace velmora
