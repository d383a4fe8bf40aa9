/*
 * Pops the front of a vector-backed FIFO, leaving a moved-from slot behind until the storage is
 * cleared or compacted.
 */
#include "app/mux/MuxPendingDataQueue.h"

namespace velmora {

std::optional<MuxPendingData> MuxPendingDataQueue::popFirst() {
  if (head_ >= items_.size()) return std::nullopt;
  MuxPendingData item = std::move(items_[head_]);
  ++head_;
  if (head_ == items_.size()) {
    items_.clear();  // keeps the capacity for the next burst
    head_ = 0;
  } else if (head_ >= compactAfter && head_ * 2 >= items_.size()) {
    // With 100 stored, the 64th pop gives 128 >= 100, so the 36 left move to the front.
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return item;
}

}  // namespace velmora
