/*
 * Plays the sending end of a mux connection with prepared data, so that hardly any work besides
 * the socket writes falls on this side. For a connection, serve reads the SYN, answers it and then
 * splits the work: its own thread sends batches and spends the window, while a second thread reads
 * the returning frames and adds credit. The two share the window and an end flag under one mutex
 * and condition variable. The connection is over when the reading thread can read no further
 * frame.
 */
#include "bench/transport/BulkPhone.h"

#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxFrame.h"

namespace velmora::bench {

namespace {

// Frames per write: four full DATA frames.
constexpr size_t framesPerWrite = 4;
constexpr size_t payloadBytes = MuxChannel::maxDataBytes - 1;

struct Header {
  MuxFrameType type;
  uint32_t streamID;
  size_t length;
};

// Byte 1 is the type, bytes 2 to 5 the stream and bytes 6 and 7 the length, high byte first: 0x01
// 0x00 means 256 bytes. A connection that ends inside a frame gives false.
bool readFrame(int fd, Header& header, std::string& payload) {
  const std::string h = testing::readAll(fd, MuxFrame::headerBytes);
  if (h.size() != MuxFrame::headerBytes) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(h.data());
  header = {static_cast<MuxFrameType>(p[1]), readBE32(p + 2), readBE16(p + 6)};
  payload = testing::readAll(fd, header.length);
  return payload.size() == header.length;
}

}  // namespace

BulkPhone::BulkPhone(uint64_t bytesPerStream)
    : bytesPerStream_(bytesPerStream), server_([this](UniqueFd fd) { serve(std::move(fd)); }) {}

void BulkPhone::serve(UniqueFd fd) {
  const int sock = fd.get();
  Header syn{};
  std::string payload;
  if (!readFrame(sock, syn, payload) || syn.type != MuxFrameType::syn) return;
  // The SYN ends with the computer's receive window.
  int64_t window =
      payload.size() >= 4
          ? readBE32(reinterpret_cast<const uint8_t*>(payload.data()) + payload.size() - 4)
          : MuxFrame::defaultWindow;
  Bytes ack{static_cast<uint8_t>(MuxSynAckStatus::ok)};
  appendBE32(ack, MuxChannel::defaultLocalReceiveWindow);
  const Bytes ackFrame = MuxFrame::encode(MuxFrameType::synAck, syn.streamID, ack);
  if (!testing::sendAll(sock, ackFrame.data(), ackFrame.size())) return;

  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  std::thread credits([&] {
    Header h{};
    std::string p;
    while (readFrame(sock, h, p)) {
      if (h.type != MuxFrameType::windowUpdate || p.size() != 4) continue;
      std::lock_guard lock(mutex);
      window += readBE32(reinterpret_cast<const uint8_t*>(p.data()));
      cv.notify_all();
    }
    std::lock_guard lock(mutex);
    ended = true;
    cv.notify_all();
  });

  const Bytes frame = MuxFrame::encode(MuxFrameType::data, syn.streamID, Bytes(payloadBytes, 0x5a));
  Bytes batch;
  for (size_t i = 0; i < framesPerWrite; ++i) batch.insert(batch.end(), frame.begin(), frame.end());
  constexpr int64_t batchPayload = framesPerWrite * payloadBytes;
  uint64_t sent = 0;
  while (sent < bytesPerStream_) {
    {
      std::unique_lock lock(mutex);
      // Waits for credit for a whole batch and takes it before writing, so the window never goes
      // below zero. The lock is released before the write, so credit can arrive while that blocks.
      cv.wait(lock, [&] { return ended || window >= batchPayload; });
      if (ended) break;
      window -= batchPayload;
    }
    if (!testing::sendAll(sock, batch.data(), batch.size())) break;
    // Counts whole batches, so the total is rounded up: one byte more than two batches sends
    // three.
    sent += batchPayload;
  }
  // The computer resets the stream once it has its bytes; then the channel ends.
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return ended; });
  lock.unlock();
  // The thread uses this function's locals by reference and must finish before they go.
  credits.join();
}

}  // namespace velmora::bench
