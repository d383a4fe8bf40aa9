#pragma once
// Internet checksum arithmetic (RFC 1071) and incremental updates (RFC 1624).
// Sums are kept folded to 16 bits and not inverted.
#include <cstddef>
#include <cstdint>

namespace velmora::engine {

inline uint16_t load16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
  store16(p, static_cast<uint16_t>(v >> 16));
  store16(p + 2, static_cast<uint16_t>(v));
}

inline uint16_t foldSum(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// The one's complement sum of `len` bytes, plus `initial`.
uint16_t sumBytes(const uint8_t* data, size_t len, uint64_t initial = 0);

// The sum of the IPv4 pseudo-header for a transport segment of `length` bytes.
inline uint16_t pseudoHeaderSum(uint32_t src, uint32_t dst, uint8_t protocol, uint32_t length) {
  return foldSum(uint64_t{src >> 16} + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + protocol +
                 length);
}

// A non-inverted sum after one 16-bit word of the covered data changed.
inline uint16_t sumReplace16(uint16_t sum, uint16_t from, uint16_t to) {
  return foldSum(uint64_t{sum} + static_cast<uint16_t>(~from) + to);
}
inline uint16_t sumReplace32(uint16_t sum, uint32_t from, uint32_t to) {
  sum = sumReplace16(sum, static_cast<uint16_t>(from >> 16), static_cast<uint16_t>(to >> 16));
  return sumReplace16(sum, static_cast<uint16_t>(from), static_cast<uint16_t>(to));
}

// The same for a stored checksum field, which holds the inverted sum.
inline uint16_t checksumReplace16(uint16_t check, uint16_t from, uint16_t to) {
  return static_cast<uint16_t>(~sumReplace16(static_cast<uint16_t>(~check), from, to));
}
inline uint16_t checksumReplace32(uint16_t check, uint32_t from, uint32_t to) {
  return static_cast<uint16_t>(~sumReplace32(static_cast<uint16_t>(~check), from, to));
}

}  // namespace velmora::engine
