#include "app/transport/AsyncFD.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/IoThreadPool.h"

namespace velmora {

std::string AsyncFDError::text() const {
  if (kind == Kind::closed) return "closed";
  return "posix(" + std::to_string(code) + ")";
}

std::string describe(const AsyncIOError& error) {
  return std::visit([](const auto& e) { return e.text(); }, error);
}

namespace {

// "velmora.fd.async": the threads on which every readiness wait completes, apart from
// the serial-queue pool so descriptor waits never queue behind queue work (and their
// CPU shows on their own threads in profiles). Thread names hold 15 characters.
// Never destroyed: descriptor work may still be queued while the process exits,
// after static destructors have begun.
IoThreadPool& ioPool() {
  static IoThreadPool* const pool =
      new IoThreadPool(std::clamp(std::thread::hardware_concurrency(), 2u, 4u), "velmora.fd.io");
  return *pool;
}

}  // namespace

// One use of the descriptor number; the number stays open while it lives.
class AsyncFDUse {
 public:
  explicit AsyncFDUse(AsyncFD& fd) : fd_(fd), ok_(fd.acquire()) {}
  ~AsyncFDUse() {
    if (ok_) fd_.release();
  }
  explicit operator bool() const { return ok_; }

 private:
  AsyncFD& fd_;
  const bool ok_;
};

std::shared_ptr<AsyncFD> AsyncFD::create(int fd, asio::any_io_executor executor) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::shared_ptr<AsyncFD>(new AsyncFD(fd, std::move(executor)));
}

asio::any_io_executor AsyncFD::makeStrand() {
  return asio::make_strand(ioPool().io());
}

AsyncFD::AsyncFD(int fd, asio::any_io_executor executor)
    : fd_(fd), executor_(std::move(executor)), descriptor_(executor_) {
  std::error_code ec;
  descriptor_.assign(fd, ec);
}

AsyncFD::~AsyncFD() {
  // Owners close explicitly; this only keeps a forgotten descriptor from leaking.
  close();
}

void AsyncFD::close() {
  bool closeNow = false;
  {
    std::lock_guard lock(closeLock_);
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    closeNow = users_ == 0 && !released_;
    if (closeNow) released_ = true;
  }
  if (closeNow) finalClose();
}

bool AsyncFD::isClosed() const {
  std::lock_guard lock(closeLock_);
  return closed_;
}

bool AsyncFD::acquire() {
  std::lock_guard lock(closeLock_);
  if (closed_) return false;
  ++users_;
  return true;
}

void AsyncFD::release() {
  bool closeNow = false;
  {
    std::lock_guard lock(closeLock_);
    --users_;
    closeNow = closed_ && users_ == 0 && !released_;
    if (closeNow) released_ = true;
  }
  if (closeNow) finalClose();
}

void AsyncFD::finalClose() {
  // No use is running and none can start, so the descriptor object is ours alone.
  std::error_code ec;
  if (descriptor_.is_open()) {
    descriptor_.close(ec);
  } else {
    ::close(fd_);
  }
}

void AsyncFD::shutdownBoth() {
  AsyncFDUse use(*this);
  if (use) ::shutdown(fd_, SHUT_RDWR);
}

asio::awaitable<void> AsyncFD::suspend(Readiness kind) {
  AsyncFDUse use(*this);
  // Closed: the socket was shut down, so the caller's next call returns at once.
  if (!use || !descriptor_.is_open()) co_return;
  co_await descriptor_.async_wait(kind == Readiness::read
                                      ? asio::posix::stream_descriptor::wait_read
                                      : asio::posix::stream_descriptor::wait_write,
                                  asio::experimental::as_tuple(asio::use_awaitable));
}

namespace {

ssize_t sendSome(int fd, iovec* pieces, size_t count) {
  msghdr message{};
  message.msg_iov = pieces;
  message.msg_iovlen = count;
  // MSG_NOSIGNAL: a vanished peer gives EPIPE even where SIGPIPE is not ignored.
  ssize_t r = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::writev(fd, pieces, static_cast<int>(count));
  return r;
}

}  // namespace

asio::awaitable<Result<void, AsyncIOError>> AsyncFD::writeAll(std::span<const uint8_t> bytes,
                                                              const CancelToken& token) {
  iovec piece{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  co_return co_await writeAll(std::span<iovec>(&piece, 1), token);
}

asio::awaitable<Result<void, AsyncIOError>> AsyncFD::writeAll(std::span<iovec> pieces,
                                                              const CancelToken& token) {
  // Empty pieces first and after each partial write, so a write never starts on one.
  auto skipEmpty = [&] {
    while (!pieces.empty() && pieces.front().iov_len == 0) pieces = pieces.subspan(1);
  };
  skipEmpty();
  while (!pieces.empty()) {
    if (token.cancelled()) co_return fail(AsyncIOError(CancellationError{}));
    ssize_t r;
    int err = 0;
    {
      AsyncFDUse use(*this);
      if (!use) co_return fail(AsyncIOError(AsyncFDError::closed()));
      r = sendSome(fd_, pieces.data(), std::min<size_t>(pieces.size(), IOV_MAX));
      if (r < 0) err = errno;
    }
    if (r > 0) {
      auto written = static_cast<size_t>(r);
      while (written > 0) {
        iovec& first = pieces.front();
        const size_t n = std::min(written, first.iov_len);
        first.iov_base = static_cast<uint8_t*>(first.iov_base) + n;
        first.iov_len -= n;
        written -= n;
        if (first.iov_len == 0) pieces = pieces.subspan(1);
      }
      skipEmpty();
    } else if (err == EINTR) {
      continue;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await suspend(Readiness::write);
    } else {
      co_return fail(AsyncIOError(AsyncFDError::posix(err == 0 ? EIO : err)));
    }
  }
  co_return Result<void, AsyncIOError>();
}

asio::awaitable<ReadOutcome> AsyncFD::readSome(std::span<uint8_t> buffer,
                                               const CancelToken& token) {
  for (;;) {
    if (token.cancelled()) co_return ReadOutcome(AsyncIOError(CancellationError{}));
    ssize_t r;
    int err = 0;
    {
      AsyncFDUse use(*this);
      // A closed descriptor was shut down first: what a read would then see.
      if (!use) co_return ReadOutcome(EndOfStream{});
      r = ::read(fd_, buffer.data(), buffer.size());
      if (r < 0) err = errno;
    }
    if (r > 0) co_return ReadOutcome(static_cast<size_t>(r));
    if (r == 0) co_return ReadOutcome(EndOfStream{});
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await suspend(Readiness::read);
      continue;
    }
    co_return ReadOutcome(AsyncIOError(AsyncFDError::posix(err)));
  }
}

asio::awaitable<void> AsyncFD::pump(std::shared_ptr<AsyncFD> source,
                                    std::shared_ptr<AsyncFD> destination, size_t bufferBytes,
                                    std::function<void(int64_t)> onBytes,
                                    std::shared_ptr<CancelToken> token) {
  std::vector<uint8_t> buffer(bufferBytes);
  for (;;) {
    const ReadOutcome got = co_await source->readSome(buffer, *token);
    const size_t* n = std::get_if<size_t>(&got);
    if (!n) break;
    if (onBytes) onBytes(static_cast<int64_t>(*n));
    const auto written =
        co_await destination->writeAll(std::span<const uint8_t>(buffer.data(), *n), *token);
    if (!written) break;
  }
  destination->shutdownBoth();
}

}  // namespace velmora
