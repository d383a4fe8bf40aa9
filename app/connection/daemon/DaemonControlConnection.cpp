/*
 * Exchanges frames with the daemon over one socket, keeping its state without locks because the
 * work after open() runs on io_. connect() starts two independent chains: readLoop() hands each
 * body to onMessage, and writeNext() writes outbox_ one frame at a time. send() and close() only
 * post work to io_. Failures in either chain, and close(), lead to end(), which lets the first
 * call through and reports its reason.
 */
#include "app/connection/daemon/DaemonControlConnection.h"

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/connection/daemon/DaemonSocket.h"
#include "daemon/contract/ControlFrame.h"

namespace velmora {

std::shared_ptr<DaemonControlConnection> DaemonControlConnection::open(
    std::shared_ptr<SerialQueue> io, std::string socketPath, uid_t daemonUid,
    size_t maxQueuedFrames, Callbacks callbacks) {
  std::shared_ptr<DaemonControlConnection> connection(new DaemonControlConnection(
      std::move(io), std::move(socketPath), daemonUid, maxQueuedFrames, std::move(callbacks)));
  // Posted from here and not from the constructor, because connect() calls shared_from_this(),
  // which needs an owning shared_ptr to exist already.
  connection->io_->async([connection] { connection->connect(); });
  return connection;
}

DaemonControlConnection::DaemonControlConnection(std::shared_ptr<SerialQueue> io,
                                                 std::string socketPath, uid_t daemonUid,
                                                 size_t maxQueuedFrames, Callbacks callbacks)
    : io_(std::move(io)),
      socketPath_(std::move(socketPath)),
      daemonUid_(daemonUid),
      maxQueuedFrames_(maxQueuedFrames),
      callbacks_(std::move(callbacks)),
      socket_(io_->executor()) {}

void DaemonControlConnection::connect() {
  if (ended_) return;
  auto fd = connectToDaemon(socketPath_, daemonUid_);
  if (!fd) return end(fd.error());
  std::error_code ec;
  socket_.assign(asio::local::stream_protocol(), fd->release(), ec);
  if (ec) return end(ec.message());
  connected_ = true;
  if (callbacks_.onConnected) callbacks_.onConnected();
  asio::co_spawn(io_->executor(), readLoop(), [self = shared_from_this()](std::exception_ptr e) {
    if (e) self->end("the connection's reader failed");
  });
  // Frames sent earlier only sit in outbox_, since send() starts a write only when connected_ is
  // set; this call starts them.
  writeNext();
}

void DaemonControlConnection::send(std::string frame) {
  io_->async([self = shared_from_this(), frame = std::move(frame)]() mutable {
    // The frame being written stays in outbox_ until it is done, so it counts too: with a limit of
    // 8, one in flight and seven behind it, the next is dropped.
    if (self->ended_ || self->outbox_.size() >= self->maxQueuedFrames_) return;
    self->outbox_.push_back(std::move(frame));
    if (self->connected_ && !self->writing_) self->writeNext();
  });
}

void DaemonControlConnection::close() {
  io_->async([self = shared_from_this()] { self->end("closed"); });
}

asio::awaitable<void> DaemonControlConnection::readLoop() {
  const auto self = shared_from_this();
  std::error_code ec;
  while (!ended_) {
    uint8_t header[4];
    co_await asio::async_read(socket_, asio::buffer(header),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    // Checked before anything is allocated: a wrong length cannot be resynchronised.
    const auto length = controlFrameLength(header);
    if (!length) {
      end("the daemon sent a frame of bad length");
      co_return;
    }
    std::string body(*length, '\0');
    co_await asio::async_read(socket_, asio::buffer(body),
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    if (!ended_ && callbacks_.onMessage) callbacks_.onMessage(std::move(body));
  }
  if (!ended_) end(ec == asio::error::eof ? "the daemon closed the connection" : ec.message());
}

void DaemonControlConnection::writeNext() {
  if (ended_ || outbox_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // The buffer points into the front string, which must stay in place until the handler pops it.
  // Appending to a deque does not move its elements, so send() may queue more meanwhile.
  asio::async_write(socket_, asio::buffer(outbox_.front()),
                    [self = shared_from_this()](const std::error_code& ec, size_t) {
                      if (self->ended_) return;
                      if (ec) return self->end(ec.message());
                      self->outbox_.pop_front();
                      self->writeNext();
                    });
}

void DaemonControlConnection::end(const std::string& reason) {
  if (ended_) return;
  // Set before the socket is closed: the reads and writes that the close aborts then find the flag
  // and stop, and onEnded runs once.
  ended_ = true;
  connected_ = false;
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (callbacks_.onEnded) callbacks_.onEnded(reason);
}

}  // namespace velmora
