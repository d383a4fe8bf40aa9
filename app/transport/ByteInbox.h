#pragma once
// Bytes a reader task has read, on their way to the serial queue that consumes them.
// The reader reads straight into a chunk and pushes it; the queue takes every pushed
// chunk at once and gives them back for reuse, so in a steady flow nothing is copied,
// cleared or allocated per read. Only one hop to the queue is outstanding at a time:
// chunks pushed meanwhile join the batch it will take, so a busy consumer gets larger
// batches instead of more hops. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmora {

class ByteInbox {
 public:
  // Larger than a DATA frame several times over, so that few frames straddle two feeds
  // (a straddling frame is copied whole by the channel to join its halves).
  static constexpr std::size_t chunkBytes = 262144;
  // Spare chunks kept for reuse; more go back to the heap.
  static constexpr std::size_t maxSpareChunks = 16;

  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;  // bytes in use
    std::span<std::uint8_t> space() { return {data.get(), chunkBytes}; }
    std::span<const std::uint8_t> bytes() const { return {data.get(), size}; }
  };

  // The reader: an empty chunk of chunkBytes to read into.
  Chunk acquire();
  // The reader: hands over `chunk` (its first `size` bytes). True when the caller
  // must queue a take: none was outstanding.
  bool push(Chunk chunk);
  // The consumer: every chunk pushed so far, in order, appended to `out`.
  void takeInto(std::vector<Chunk>& out);
  // The consumer: chunks it has finished with; `chunks` is left empty.
  void recycle(std::vector<Chunk>& chunks);

 private:
  std::mutex mutex_;
  std::vector<Chunk> pushed_;
  std::vector<Chunk> spare_;
  bool takePending_ = false;
};

}  // namespace velmora
