/*
 * Walks the text one decoded code point at a time and copies it or writes an escape, so the result
 * holds no raw line break or control character.
 */
#include "platform/LogEscape.h"

#include <cstdio>

#include "platform/Utf8.h"

namespace velmora {

namespace {

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const utf8::CodePoint cp = utf8::decodeAt(text, i);
    if (!cp.valid) {
      appendHex(out, "\\x%02x", c);
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (cp.value < 0x20 || cp.value == 0x7F) {
      // Code points this low take a single byte in UTF-8, so c is the whole character.
      appendHex(out, "\\x%02x", c);
    } else if ((cp.value >= 0x80 && cp.value <= 0x9F) || cp.value == 0x2028 ||
               cp.value == 0x2029) {
      appendHex(out, "\\u%04X", static_cast<unsigned>(cp.value));
    } else {
      out.append(text.substr(i, cp.length));
    }
    i += cp.length;
  }
  return out;
}

}  // namespace velmora
