/*
 * Builds and reads the length prefix that separates JSON messages on the control socket, using
 * shifts so that the host's byte order does not matter.
 */
#include "daemon/contract/ControlFrame.h"

namespace velmora {

std::string encodeControlFrame(const nlohmann::json& message) {
  // With replace, invalid UTF-8 in a string does not make dump() throw.
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<uint32_t>(body.size());
  // A body of 300 bytes gets the prefix 0, 0, 1, 44.
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame + body;
}

std::optional<uint32_t> controlFrameLength(const uint8_t header[4]) {
  const uint32_t n = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                     uint32_t{header[2]} << 8 | uint32_t{header[3]};
  if (n == 0 || n > maxControlFrameBytes) return std::nullopt;
  return n;
}

}  // namespace velmora
