/*
 * Converts between bytes and Base64 text, three bytes to four digits of six bits each. The encoder
 * takes the alphabet and the padding rule from one argument, while the decoder folds both
 * alphabets into a single lookup table and checks the digit and padding counts at the end.
 */
#include "platform/Base64.h"

#include <array>

namespace velmora {

std::string base64Encode(std::span<const uint8_t> bytes, Base64Alphabet alphabet) {
  static constexpr char standard[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char urlSafe[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* const table = alphabet == Base64Alphabet::standard ? standard : urlSafe;
  const bool pad = alphabet == Base64Alphabet::standard;
  std::string out;
  // Rounds up to whole groups of four, so 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes count as zero: the single byte 0x4D gives the digits 19 and 16, so
    // "TQ==" when padded and "TQ" when not.
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += table[(v >> 18) & 63];
    out += table[(v >> 12) & 63];
    if (rest == 2) {
      out += table[(v >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::vector<uint8_t>> base64Decode(std::string_view text) {
  static const std::array<int8_t, 256> values = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<int8_t>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0' + 52);
    t['+'] = t['-'] = 62;
    t['/'] = t['_'] = 63;
    return t;
  }();
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t digits = 0;
  size_t padding = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    if (padding > 0 || values[c] < 0) return std::nullopt;  // data after padding, or a stray
    // Old bits may shift out at the top, because only the lowest bits + 6 of acc are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(values[c]);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // One leftover digit carries six bits, too few for a byte. Two or three are accepted without
  // padding, but "TQ=" fails the next check, as 2 + 1 is not a multiple of 4.
  if (digits % 4 == 1 || padding > 2) return std::nullopt;
  if (padding > 0 && (digits + padding) % 4 != 0) return std::nullopt;
  return out;
}

}  // namespace velmora
