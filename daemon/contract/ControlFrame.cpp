#include "daemon/contract/ControlFrame.h"

namespace velmora {

std::string encodeControlFrame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                    static_cast<char>(n >> 8), static_cast<char>(n)};
  return frame.append(body);
}

std::optional<uint32_t> controlFrameLength(const uint8_t header[4]) {
  const uint32_t n = uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 |
                     uint32_t{header[2]} << 8 | uint32_t{header[3]};
  if (n == 0 || n > maxControlFrameBytes) return std::nullopt;
  return n;
}

bool jsonNestsWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // an escaped character never ends the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Unbalanced closers cannot hide depth: the parser refuses the text at the first.
      --depth;
    }
  }
  return true;
}

}  // namespace velmora
