/*
 * Decodes, encodes and checks UTF-8. decodeAt judges one sequence and is the base for isValid,
 * which stops at the first bad one, and for decodeLossy, which puts the `invalid` code point in
 * place of bad bytes and goes on.
 */
#include "platform/Utf8.h"

namespace velmora::utf8 {

namespace {

// The length of the sequence that lead byte b opens; 0 for a byte that opens none.
size_t sequenceLength(unsigned char b) {
  // C0 and C1 could only open overlong forms, and bytes from F5 up would pass 0x10FFFF, so they
  // open nothing.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool isContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

// i must be below s.size(). A failure always reports length 1, so a caller that skips by length
// still advances.
CodePoint decodeAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {invalid, 1, false};
  }
  if (i + len > s.size()) return {invalid, 1, false};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {invalid, 1, false};
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates such as ED A0 80
  // (0xD800) are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {invalid, 1, false};
  return {cp, len, true};
}

// Does not check cp, so the caller must pass a real code point. 0x20AC becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint cp = decodeAt(s, i);
    if (!cp.valid) return false;
    i += cp.length;
  }
  return true;
}

std::string decodeLossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const CodePoint cp = decodeAt(s, i);
    if (cp.valid) {
      out.append(s.substr(i, cp.length));
      i += cp.length;
      continue;
    }
    append(out, invalid);
    // A cut sequence goes as a whole; a whole one that is no code point goes byte by byte,
    // so its continuation bytes are replaced one each after it.
    const size_t needed = sequenceLength(static_cast<unsigned char>(s[i]));
    size_t taken = 1;
    while (taken < needed && i + taken < s.size() &&
           isContinuation(static_cast<unsigned char>(s[i + taken]))) {
      ++taken;
    }
    // Example: E2 82 before a letter has 2 of 3 bytes and gives one replacement. ED A0 80 has all
    // 3, so it advances by one and gives three.
    i += taken < needed ? taken : 1;
  }
  return out;
}

}  // namespace velmora::utf8
