#pragma once
// UTF-8 decoding and encoding shared by the tuning parser, the DNS proxy's name
// decoding, the plist reader's character references, the mux destination names and
// the texts the phone and the system tools send back (probe lines, tool output).
#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// One decoded code point and the bytes it took. Bytes that are not valid UTF-8
// (overlong forms, surrogates, stray continuation bytes, cut sequences) come
// back one byte at a time as `invalid`.
struct CodePoint {
  char32_t value;
  size_t length;
  bool valid;
};

inline constexpr char32_t invalid = 0xFFFD;

// Decodes the code point that starts at s[i]; i must be inside s.
CodePoint decodeAt(std::string_view s, size_t i);

// Appends cp encoded as UTF-8.
void append(std::string& out, char32_t cp);

// True when every byte of s belongs to a valid UTF-8 sequence.
bool isValid(std::string_view s);

// s with what is not UTF-8 replaced by U+FFFD: a sequence cut short (a lead byte
// followed by fewer continuation bytes than it needs) is one U+FFFD, every other
// byte that decodes to nothing (stray continuation, overlong form, surrogate, past
// U+10FFFF) one each.
std::string decodeLossy(std::string_view s);

}  // namespace velmora::utf8
