#pragma once
// Bytes a reader task has read, on their way to the serial queue that consumes them.
// The reader appends from its own thread; the queue takes everything at once. Only one
// hop to the queue is outstanding at a time: reads that arrive meanwhile join the batch
// it will take, so a busy consumer gets larger batches instead of more hops. Two
// buffers swap between the sides, so their capacity is reused rather than reallocated.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velmora {

class ByteInbox {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // Any thread. True when the caller must queue a take: no take was outstanding.
  bool append(const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + n);
    const bool schedule = !takePending_;
    takePending_ = true;
    return schedule;
  }

  // The consumer's queue: moves every byte appended so far into `out` (which is
  // cleared first; its old capacity goes back to the reader's side).
  void takeInto(Bytes& out) {
    out.clear();
    std::lock_guard lock(mutex_);
    out.swap(bytes_);
    takePending_ = false;
  }

 private:
  std::mutex mutex_;
  Bytes bytes_;
  bool takePending_ = false;
};

}  // namespace velmora
