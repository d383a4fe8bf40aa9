#pragma once
// The control socket's framing, both ways: a 4-byte big-endian length (1 to
// 65536) and that many bytes of one JSON object.
//   requests: {"id": N, "method": "apply", "config": {...}} and {"id": N, "method": "status"}
//   replies:  {"id": N, "accepted": true|false} and {"id": N, "status": {...} or null}
// N is the client's request number, echoed so replies may come in any order.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora {

inline constexpr uint32_t maxControlFrameBytes = 65536;
inline constexpr const char* controlSocketPath = "/var/run/velmora/com.velmora.connect.daemon.xpc";
// Arrays and objects nest at most this deep in a message (the message itself is depth 1;
// a capture request needs 3). The parsed tree is copied and compared recursively, and a
// frame's bytes could nest some 32,000 deep: deeper text is refused before it is parsed.
inline constexpr size_t maxControlJsonDepth = 8;

// The frame (length prefix and body) for one message.
std::string encodeControlFrame(const nlohmann::json& message);

// The body length of a frame from its 4 header bytes; none when out of range.
std::optional<uint32_t> controlFrameLength(const uint8_t header[4]);

// Parses the JSON of a message or a capture request; none when it is not JSON or nests
// deeper than maxControlJsonDepth (refused before the parser builds anything).
std::optional<nlohmann::json> parseControlJson(std::string_view text);

// True when arrays and objects in `text` nest at most `maxDepth` deep. Brackets inside
// strings are text. Text that is not JSON may pass: the parser refuses it.
bool jsonNestsWithin(std::string_view text, size_t maxDepth);

}  // namespace velmora
