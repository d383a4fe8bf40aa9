#pragma once
// The control socket's framing, both ways: a 4-byte big-endian length (1 to
// 65536) and that many bytes of one JSON object, a message of ControlMessage.h.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr uint32_t maxControlFrameBytes = 65536;
inline constexpr const char* controlSocketPath = "/var/run/velmora/com.velmora.connect.daemon.xpc";
// Arrays and objects nest at most this deep in a request (the message itself is depth 1;
// a capture request needs 3). A frame's bytes could nest some 32,000 deep: the daemon
// refuses deeper text before it is parsed.
inline constexpr size_t maxControlJsonDepth = 8;

// The frame (length prefix and body) for one message's JSON text.
std::string encodeControlFrame(std::string_view body);

// The body length of a frame from its 4 header bytes; none when out of range.
std::optional<uint32_t> controlFrameLength(const uint8_t header[4]);

// True when arrays and objects in `text` nest at most `maxDepth` deep. Brackets inside
// strings are text. Text that is not JSON may pass: the parser refuses it.
bool jsonNestsWithin(std::string_view text, size_t maxDepth);

}  // namespace velmora
