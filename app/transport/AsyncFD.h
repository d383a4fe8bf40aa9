#pragma once
// A non-blocking socket shared by the tasks of one transport (a reader and a writer,
// or the two copies of a bridge). Tasks never block a thread: a call that would
// block suspends on a one-shot readiness wait.
//
// close() shuts the socket down at once (waking every waiting task) but releases the
// descriptor number only when no task is inside a system call or wait on it, so no
// task ever touches a number that may already name another descriptor.
//
// Every task using one AsyncFD runs on its executor(), a strand of the process-wide
// "velmora.fd.async" pool (makeStrand).
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "app/transport/AsyncFDError.h"
#include "platform/CancelToken.h"
#include "platform/Result.h"

namespace velmora {

enum class Readiness { read, write };

struct EndOfStream {
  bool operator==(const EndOfStream&) const = default;
};
// One read step: bytes that arrived (more than 0), end of stream, or an error.
using ReadOutcome = std::variant<size_t, EndOfStream, AsyncIOError>;

class AsyncFD {
 public:
  // Takes ownership of the open socket `fd` and makes it non-blocking.
  static std::shared_ptr<AsyncFD> create(int fd, asio::any_io_executor executor);
  // A new strand on the shared pool whose threads run every readiness wait.
  static asio::any_io_executor makeStrand();
  ~AsyncFD();
  AsyncFD(const AsyncFD&) = delete;
  AsyncFD& operator=(const AsyncFD&) = delete;

  int fd() const { return fd_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Any thread, any number of times: the first call shuts the socket down in both
  // directions; the number is closed once no task is using it.
  void close();
  bool isClosed() const;

  // Returns when the descriptor is ready for `kind` (no timeout; close() wakes it).
  asio::awaitable<void> suspend(Readiness kind);

  // Writes every byte or fails; an empty span returns at once. A cancelled task
  // fails with CancellationError before the next write.
  asio::awaitable<Result<void, AsyncIOError>> writeAll(std::span<const uint8_t> bytes,
                                                       const CancelToken& token);
  // The same for pieces written back to back in gathered writes; `pieces` is
  // consumed (its entries advance past what was written).
  asio::awaitable<Result<void, AsyncIOError>> writeAll(std::span<iovec> pieces,
                                                       const CancelToken& token);

  // The read rule: up to buffer.size() bytes; EINTR retries, EAGAIN waits, and the
  // token is checked before every attempt.
  asio::awaitable<ReadOutcome> readSome(std::span<uint8_t> buffer, const CancelToken& token);

  // Shuts the socket down in both directions unless it was closed already.
  void shutdownBoth();

  // Copies source to destination until end of stream, an error or cancellation, then
  // shuts the destination down in both directions. Bytes are counted as they are
  // read, before they are written. Never fails.
  static asio::awaitable<void> pump(std::shared_ptr<AsyncFD> source,
                                    std::shared_ptr<AsyncFD> destination, size_t bufferBytes,
                                    std::function<void(int64_t)> onBytes,
                                    std::shared_ptr<CancelToken> token);

 private:
  AsyncFD(int fd, asio::any_io_executor executor);
  // A use of the number: false once closed. Every system call runs inside one.
  bool acquire();
  void release();
  void finalClose();  // holds no lock

  const int fd_;
  const asio::any_io_executor executor_;
  asio::posix::stream_descriptor descriptor_;
  mutable std::mutex closeLock_;
  bool closed_ = false;
  bool released_ = false;
  int users_ = 0;

  friend class AsyncFDUse;
};

}  // namespace velmora
