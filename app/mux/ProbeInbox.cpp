/*
 * Gathers bytes under a lock up to a fixed bound and decodes the text before the first line feed
 * without consuming it.
 */
#include "app/mux/ProbeInbox.h"

#include <algorithm>
#include <string_view>

#include "platform/Utf8.h"

namespace velmora {

void ProbeInbox::append(ByteView bytes) {
  std::lock_guard lock(lock_);
  // The inner min keeps the subtraction from wrapping. With 65,530 bytes buffered, room is 6, and
  // a 10-byte write keeps its first 6.
  const std::size_t room = maxBufferedBytes - std::min(maxBufferedBytes, buffer_.size());
  const std::size_t take = std::min(room, bytes.size());
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
}

std::optional<std::string> ProbeInbox::takeLine() const {
  std::lock_guard lock(lock_);
  const auto newline = std::find(buffer_.begin(), buffer_.end(), std::uint8_t{10});
  if (newline == buffer_.end()) return std::nullopt;
  return utf8::decodeLossy(std::string_view(reinterpret_cast<const char*>(buffer_.data()),
                                            static_cast<std::size_t>(newline - buffer_.begin())));
}

}  // namespace velmora
