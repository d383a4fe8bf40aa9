#pragma once
// Cuts the byte stream from the phone into whole frames, each with its payload in a buffer of
// its own, so that the payload is copied once, where it is cut, and moved from there on. A
// frame split across inputs waits here and is completed from the next. No I/O, no locks: one
// owner (the channel's feed, or a carrier's reader that cuts where it reads).
#include <cstddef>
#include <optional>
#include <vector>

#include "app/mux/Bytes.h"
#include "app/mux/MuxFrame.h"
#include "app/mux/MuxFrameDecodeError.h"

namespace velmora {

class MuxFrameCutter {
 public:
  // Appends every frame that `input` completes to `out`, in order. A decode error ends the
  // cut and is returned: the frames before it are in `out`, and whatever was buffered is
  // dropped.
  std::optional<MuxFrameDecodeError> cut(ByteView input, std::vector<MuxFrame>& out);
  // Bytes of a frame that has not arrived whole.
  std::size_t bufferedBytes() const { return header_.size() + payload_.size(); }
  void clear();

 private:
  Bytes header_;   // of a frame split across inputs (at most 8 bytes)
  Bytes payload_;  // the part of its payload that has arrived
};

}  // namespace velmora
