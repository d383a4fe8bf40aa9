#pragma once
// Frame buffers the phone has written, kept for its next reads of a target: a buffer read
// into again needs no fresh allocation and no zeroing. The channel's loop gives, a target's
// loop takes. Thread-safe.
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "app/mux/Bytes.h"

namespace velmora::testpeer {

class PayloadPool {
 public:
  // Buffers smaller than this are not worth keeping; more than maxBuffers go to the heap.
  static constexpr std::size_t bufferBytes = 65535;
  static constexpr std::size_t maxBuffers = 32;

  void give(Bytes buffer) {
    if (buffer.capacity() < bufferBytes) return;
    std::lock_guard lock(mutex_);
    if (spare_.size() < maxBuffers) spare_.push_back(std::move(buffer));
  }

  // A buffer of bufferBytes; only bytes it did not hold before are zeroed.
  Bytes take() {
    Bytes buffer;
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    buffer.resize(bufferBytes);
    return buffer;
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> spare_;
};

}  // namespace velmora::testpeer
