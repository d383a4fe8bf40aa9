#pragma once
// The FIFO of one stream's DATA payloads that wait for send window (MuxChannel::PendingDataQueue).
// Pops advance an index; the consumed prefix is compacted away once it is 64 items or more
// and at least half of the storage. Used only on its channel's queue.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "app/mux/Bytes.h"

namespace velmora {

using MuxCompletion = std::function<void()>;

struct MuxPendingData {
  Bytes payload;         // under 65536 bytes
  MuxCompletion onSent;  // may be empty
};

class MuxPendingDataQueue {
 public:
  static constexpr std::size_t compactAfter = 64;

  void append(MuxPendingData item) { items_.push_back(std::move(item)); }
  // Removes and returns the next item, or nothing when the queue is exhausted.
  std::optional<MuxPendingData> popFirst();
  // The next item, or nullptr when exhausted.
  const MuxPendingData* peek() const { return head_ < items_.size() ? &items_[head_] : nullptr; }
  // The same, to cut a payload's head off for a window smaller than the payload.
  MuxPendingData* front() { return head_ < items_.size() ? &items_[head_] : nullptr; }

  bool empty() const { return head_ >= items_.size(); }
  std::size_t count() const { return items_.size() - head_; }
  // Storage view, for tests of the compaction rule.
  std::size_t storedItems() const { return items_.size(); }
  std::size_t head() const { return head_; }
  std::size_t capacity() const { return items_.capacity(); }

 private:
  std::vector<MuxPendingData> items_;
  std::size_t head_ = 0;
};

}  // namespace velmora
