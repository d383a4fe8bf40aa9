/*
 * Plays the client's end of a byte stream, with the test and the Connection meeting in a Script
 * guarded by one mutex. A read, a push or the end of data each try to match the waiting read with
 * buffered bytes. Handlers are posted to the queue recorded by `open` and not called in place, so
 * none of them runs with the mutex held.
 */
#include "tests/socks/FakeClientIO.h"

#include <algorithm>

namespace velmora::sockstest {

std::shared_ptr<Connection> FakeClientIO::connection(const std::shared_ptr<Script>& script,
                                                     const std::shared_ptr<SerialQueue>& queue) {
  auto conn = Connection::withIO(std::make_unique<FakeClientIO>(script),
                                 NetworkEndpoint{"127.0.0.1", 40000}, NetworkParameters::tcp());
  conn->start(queue);
  return conn;
}

// Bytes pushed before this point stay buffered, since nothing is served without a queue; the first
// read then picks them up.
void FakeClientIO::open(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint&,
                        const NetworkParameters&, OpenHandler) {
  std::lock_guard lock(script_->mutex);
  script_->queue = queue;
}

void FakeClientIO::read(std::size_t maximumLength, ReadHandler handler) {
  std::lock_guard lock(script_->mutex);
  script_->pendingRead = std::move(handler);
  script_->pendingMax = maximumLength;
  script_->serveLocked();
}

void FakeClientIO::write(Bytes content, bool, WriteHandler handler) {
  std::lock_guard lock(script_->mutex);
  // Recorded before the hold is looked at, so a test can see the bytes of a write whose completion
  // is still held back.
  script_->written.insert(script_->written.end(), content.begin(), content.end());
  if (script_->holdWrites) {
    script_->heldWrites.push_back(std::move(handler));
    return;
  }
  if (handler) script_->queue->async([handler] { handler({}); });
}

void FakeClientIO::close() {
  std::lock_guard lock(script_->mutex);
  script_->closed = true;
  // Taking the handler out as it is posted means it cannot be completed a second time. Held writes
  // below are cancelled the same way, so no caller is left waiting.
  if (auto read = std::exchange(script_->pendingRead, nullptr)) {
    script_->queue->async(
        [read] { read(std::make_error_code(std::errc::operation_canceled), {}); });
  }
  for (auto& held : std::exchange(script_->heldWrites, {})) {
    if (held) {
      script_->queue->async([held] { held(std::make_error_code(std::errc::operation_canceled)); });
    }
  }
}

void FakeClientIO::Script::push(const Bytes& bytes) {
  std::lock_guard lock(mutex);
  toRead.insert(toRead.end(), bytes.begin(), bytes.end());
  serveLocked();
}

void FakeClientIO::Script::end() {
  std::lock_guard lock(mutex);
  ended = true;
  serveLocked();
}

void FakeClientIO::Script::releaseWrites() {
  std::lock_guard lock(mutex);
  holdWrites = false;
  for (auto& held : std::exchange(heldWrites, {})) {
    if (held) queue->async([held] { held({}); });
  }
}

FakeClientIO::Bytes FakeClientIO::Script::takeWritten() {
  std::lock_guard lock(mutex);
  return std::exchange(written, {});
}

// The caller must hold the mutex. With 10 bytes buffered and a maximum of 4, the read gets 4 and
// the other 6 wait for the next one. An empty buffer keeps the read pending until the end is
// marked, after which it completes with no bytes and no error.
void FakeClientIO::Script::serveLocked() {
  if (!pendingRead || !queue || closed) return;
  if (toRead.empty() && !ended) return;
  const std::size_t n = std::min(pendingMax, toRead.size());
  Bytes chunk(toRead.begin(), toRead.begin() + static_cast<std::ptrdiff_t>(n));
  toRead.erase(toRead.begin(), toRead.begin() + static_cast<std::ptrdiff_t>(n));
  queue->async([read = std::exchange(pendingRead, nullptr), chunk = std::move(chunk)]() mutable {
    read({}, std::move(chunk));
  });
}

}  // namespace velmora::sockstest
