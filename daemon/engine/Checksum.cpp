#include "daemon/engine/Checksum.h"

#include <bit>
#include <cstring>

namespace velmora::engine {

uint16_t sumBytes(const uint8_t* data, size_t len, uint64_t initial) {
  // Eight bytes at a time in host order: the one's complement sum does not
  // depend on byte order except for a final swap (RFC 1071), and 32-bit words
  // fold to the same sum as their 16-bit halves.
  uint64_t s = 0;
  while (len >= 8) {
    uint32_t a, b;
    std::memcpy(&a, data, 4);
    std::memcpy(&b, data + 4, 4);
    s += uint64_t{a} + b;
    data += 8;
    len -= 8;
  }
  uint16_t folded = foldSum(s);
  if constexpr (std::endian::native == std::endian::little)
    folded = static_cast<uint16_t>((folded >> 8) | (folded << 8));
  uint64_t t = uint64_t{folded} + initial;
  while (len >= 2) {
    t += load16(data);
    data += 2;
    len -= 2;
  }
  if (len) t += uint32_t{data[0]} << 8;
  return foldSum(t);
}

}  // namespace velmora::engine
