/*
 * Passes chunks round between a reader and a consumer: acquired, filled, pushed, taken as a batch,
 * then recycled. One mutex guards both lists and the pending flag.
 */
#include "app/transport/ByteInbox.h"

namespace velmora {

ByteInbox::Chunk ByteInbox::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!spare_.empty()) {
      Chunk chunk = std::move(spare_.back());
      spare_.pop_back();
      chunk.size = 0;
      return chunk;
    }
  }
  // Not value-initialised: the read overwrites what it uses.
  return Chunk{std::make_unique_for_overwrite<std::uint8_t[]>(chunkBytes), 0};
}

bool ByteInbox::push(Chunk chunk) {
  std::lock_guard lock(mutex_);
  pushed_.push_back(std::move(chunk));
  // The first push after a take returns true; later ones return false until takeInto clears the
  // flag.
  const bool schedule = !takePending_;
  takePending_ = true;
  return schedule;
}

void ByteInbox::takeInto(std::vector<Chunk>& out) {
  std::lock_guard lock(mutex_);
  takePending_ = false;
  if (out.empty()) {
    // The swap also leaves the caller's emptied vector, with its capacity, for later pushes.
    out.swap(pushed_);
    return;
  }
  for (auto& chunk : pushed_) out.push_back(std::move(chunk));
  pushed_.clear();
}

void ByteInbox::recycle(std::vector<Chunk>& chunks) {
  std::lock_guard lock(mutex_);
  for (auto& chunk : chunks) {
    if (spare_.size() >= maxSpareChunks) break;
    spare_.push_back(std::move(chunk));
  }
  chunks.clear();
}

}  // namespace velmora
