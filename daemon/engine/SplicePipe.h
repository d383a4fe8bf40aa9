#pragma once
// A pipe that one direction of a busy TCP session relays through with
// splice(2): the kernel moves the data from socket to socket by reference, so
// the engine's thread copies each byte of a bulk transfer twice (in and out of
// the TUN device) instead of four times. Pipes cost two descriptors each, so
// only sessions that have moved a lot get one, and only a bounded number.
// Owned by a session; engine thread only.
#include <cstddef>

#include "platform/UniqueFd.h"

namespace velmora::engine {

class SplicePipe {
 public:
  static constexpr size_t capacityBytes = 1 << 20;

  SplicePipe() = default;
  SplicePipe(SplicePipe&&) noexcept;
  SplicePipe& operator=(SplicePipe&&) noexcept;
  ~SplicePipe();

  // A new pipe counted in `inUse`, unless `inUse` has reached `limit` or the
  // pipe cannot be made; an empty one then (the session keeps copying).
  static SplicePipe open(size_t* inUse, size_t limit);

  explicit operator bool() const { return static_cast<bool>(read_); }
  int readEnd() const { return read_.get(); }
  int writeEnd() const { return write_.get(); }
  size_t capacity() const { return capacity_; }

  size_t held = 0;  // bytes spliced in and not yet out

 private:
  UniqueFd read_, write_;
  size_t capacity_ = 0;
  size_t* inUse_ = nullptr;
};

}  // namespace velmora::engine
