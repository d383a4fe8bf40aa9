/*
 * Gathers bytes under a lock up to a fixed size and hands out the first line as valid UTF-8,
 * without removing it. decodeUtf8Lossy() copies well-formed sequences and puts U+FFFD in place of
 * the rest, moving on by at least one byte each time.
 */
#include "app/mux/ProbeInbox.h"

#include <algorithm>

namespace velmora {

void ProbeInbox::append(ByteView bytes) {
  std::lock_guard lock(lock_);
  // std::min keeps the subtraction from wrapping below zero. With 65,530 bytes held, room is 6, so
  // a 10-byte write keeps its first 6.
  const std::size_t room = maxBufferedBytes - std::min(maxBufferedBytes, buffer_.size());
  const std::size_t take = std::min(room, bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

std::optional<std::string> ProbeInbox::takeLine() const {
  std::lock_guard lock(lock_);
  const auto newline = std::find(buffer_.begin(), buffer_.end(), std::uint8_t{10});
  if (newline == buffer_.end()) return std::nullopt;
  return decodeUtf8Lossy(
      ByteView(buffer_.data(), static_cast<std::size_t>(newline - buffer_.begin())));
}

std::string decodeUtf8Lossy(ByteView bytes) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t length = 0;
    std::uint32_t minimum = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      length = 2, minimum = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3, minimum = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4, minimum = 0x10000, cp = b & 0x07;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix; a broken sequence becomes one replacement character.
    std::size_t taken = 1;
    bool valid = true;
    for (; taken < length; ++taken) {
      if (i + taken >= bytes.size() || (bytes[i + taken] & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (bytes[i + taken] & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF. taken goes back to 1, so the
    // remaining bytes are read afresh: E0 80 80 gives three replacements, while a broken E2 82
    // followed by 'A' gives one and keeps the 'A'.
    if (valid && (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) {
      valid = false;
      taken = 1;
    }
    if (valid) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), length);
    } else {
      out += replacement;
    }
    i += taken;
  }
  return out;
}

}  // namespace velmora
