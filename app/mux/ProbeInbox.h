#pragma once
// Collects what the phone writes on one probe stream (MuxForwarder::ProbeInbox). Written on
// the conduit's queue by the stream's data callback, read on the forwarder's queue; its lock
// makes both safe. The buffer keeps every byte, so takeLine() returns the same line again.
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "app/mux/Bytes.h"

namespace velmora {

class ProbeInbox {
 public:
  // A probe answer is one short line; anything past this is not kept.
  static constexpr std::size_t maxBufferedBytes = 64 * 1024;

  void append(ByteView bytes);
  // The bytes before the first line feed as UTF-8 (invalid sequences become U+FFFD), or
  // nothing while no line feed has arrived.
  std::optional<std::string> takeLine() const;

 private:
  mutable std::mutex lock_;
  Bytes buffer_;
};

}  // namespace velmora
