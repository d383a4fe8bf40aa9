/*
 * Connects, reads and writes one stream or datagram socket, trying each system call first and
 * waiting for readiness only when it would block. SocketIO is a thin front for State, which holds
 * the descriptor, the pending read and the queue of writes. Asio's wait handlers reach State
 * through weak pointers, so a wait does not keep it alive. State has no lock: its waits complete
 * on the queue's executor, so calls belong on that queue too. open() comes first, since it
 * supplies the queue through which the callers' handlers are posted.
 */
#include "platform/SocketIO.h"

#include <sys/socket.h>

#include <cerrno>
#include <deque>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/SerialQueue.h"
#include "platform/SocketSupport.h"

namespace velmora {

namespace {
// Room for the largest UDP payload.
constexpr std::size_t maxDatagramBytes = 65536;
}  // namespace

struct SocketIO::State : std::enable_shared_from_this<State> {
  explicit State(bool datagram) : datagram(datagram) {}

  const bool datagram;
  std::shared_ptr<SerialQueue> queue;
  std::unique_ptr<asio::posix::stream_descriptor> descriptor;
  // Holds a ready-made socket until open(), because a descriptor cannot be built without the
  // queue's executor.
  UniqueFd adopted;
  bool closed = false;

  // Dial-out.
  NetworkParameters parameters;
  std::vector<net::SocketAddress> addresses;
  std::size_t nextAddress = 0;
  std::error_code lastError;
  OpenHandler openHandler;

  // Reading.
  ReadHandler readHandler;
  std::size_t readMaximum = 0;
  bool readWaiting = false;

  // Writing.
  struct Write {
    Bytes content;
    std::size_t offset = 0;
    bool final = false;
    WriteHandler handler;
  };
  std::deque<Write> writes;
  bool writeWaiting = false;
  bool writeShut = false;
  // Once set, each write still queued fails with this error and the socket is not touched again
  // for it.
  std::error_code writeBroken;

  int fd() const { return descriptor && descriptor->is_open() ? descriptor->native_handle() : -1; }

  // Handlers go through async(), so they never run inside the call that caused them and
  // isCurrent() holds while they do.
  void post(std::function<void()> fn) {
    if (queue) queue->async(std::move(fn));
  }

  void finishOpen(std::error_code error, bool retryable) {
    // Emptying the slot first means an open is answered at most once.
    auto handler = std::exchange(openHandler, nullptr);
    if (handler) post([handler, error, retryable] { handler(error, retryable); });
  }

  void takeSocket(UniqueFd fd) {
    // The descriptor takes ownership of the fd here and closes it from now on.
    descriptor = std::make_unique<asio::posix::stream_descriptor>(queue->executor(), fd.release());
  }

  void dropSocket() {
    if (!descriptor) return;
    std::error_code ignored;
    // Closing cancels outstanding waits; their handlers still run, with an error code.
    descriptor->close(ignored);
    descriptor.reset();
  }

  // Tries the next resolved address; ends the attempt when none is left.
  void connectNext() {
    if (closed) return;
    dropSocket();
    if (nextAddress >= addresses.size()) {
      finishOpen(lastError, net::isRetryableConnectError(lastError));
      return;
    }
    // The index moves on before the attempt, so each call takes a new address. If two addresses
    // both fail, the third call finds nextAddress at 2 and reports the error of the second.
    const net::SocketAddress target = addresses[nextAddress++];
    auto fd = net::openSocket(target.family(), datagram ? SOCK_DGRAM : SOCK_STREAM, parameters);
    if (!fd) {
      finishOpen(fd.error(), false);
      return;
    }
    if (parameters.requiredLocalEndpoint) {
      NetworkParameters local = parameters;
      // An empty host fixes no IP version, so the target's is used and the local address matches
      // its family.
      if (local.requiredLocalEndpoint->host.empty())
        local.ipVersion = target.family() == AF_INET6 ? IPVersion::v6 : IPVersion::v4;
      const auto bindTo = net::listenAddress(local, target.family() == AF_INET6);
      if (!bindTo) {
        finishOpen(std::make_error_code(std::errc::invalid_argument), false);
        return;
      }
      if (::bind(fd->get(), bindTo->get(), bindTo->length) != 0) {
        finishOpen(net::lastError(), false);
        return;
      }
    }
    const int rc = ::connect(fd->get(), target.get(), target.length);
    if (rc == 0) {
      takeSocket(std::move(*fd));
      finishOpen({}, false);
      return;
    }
    if (errno != EINPROGRESS) {
      // A connect refused at once moves straight on to the next address, whereas failing to create
      // or bind the socket ends the whole open.
      lastError = net::lastError();
      connectNext();
      return;
    }
    // The descriptor must own the socket before the wait below can be started on it.
    takeSocket(std::move(*fd));
    descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                           [weak = weak_from_this()](const std::error_code& ec) {
                             auto self = weak.lock();
                             if (!self || self->closed || ec) return;
                             self->connectFinished();
                           });
  }

  void connectFinished() {
    int error = 0;
    socklen_t length = sizeof error;
    // The socket turns writable whether the connect succeeded or failed; SO_ERROR tells which.
    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
      finishOpen({}, false);
      return;
    }
    lastError = std::error_code(error, std::system_category());
    connectNext();
  }

  void tryRead() {
    // One wait at a time is enough: when it ends, tryRead() serves whichever handler is then in
    // the slot.
    if (!readHandler || readWaiting) return;
    if (closed || fd() < 0) {
      deliverRead(std::make_error_code(std::errc::operation_canceled), {});
      return;
    }
    // A datagram read ignores the caller's maximum, because the kernel discards whatever part of a
    // datagram does not fit the buffer.
    Bytes buffer(datagram ? maxDatagramBytes : readMaximum);
    const ssize_t n = ::recv(fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    // Zero bytes are delivered as empty content without an error: the end of a stream, or an empty
    // datagram.
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      deliverRead({}, std::move(buffer));
      return;
    }
    if (errno == EINTR) {
      tryRead();
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      deliverRead(net::lastError(), {});
      return;
    }
    readWaiting = true;
    descriptor->async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](const std::error_code& ec) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->readWaiting = false;
                             if (ec || self->closed) {
                               self->deliverRead(
                                   std::make_error_code(std::errc::operation_canceled), {});
                               return;
                             }
                             // Readiness is only a hint, so the receive is tried again and may
                             // lead to another wait.
                             self->tryRead();
                           });
  }

  void deliverRead(std::error_code error, Bytes content) {
    // With the slot emptied, a wait that ends after close() finds no handler and the read is not
    // answered twice.
    auto handler = std::exchange(readHandler, nullptr);
    if (handler) {
      post([handler, error, content = std::move(content)]() mutable {
        handler(error, std::move(content));
      });
    }
  }

  // Writes as much as the socket takes now. Returns false when it would block.
  bool writeNow() {
    while (!writes.empty()) {
      // This reference dies when completeFront() pops the entry, so each pass fetches the front
      // again.
      Write& w = writes.front();
      if (writeBroken) {
        completeFront(writeBroken);
        continue;
      }
      if (datagram) {
        const ssize_t n =
            ::send(fd(), w.content.data(), w.content.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // A datagram's error belongs to that datagram alone.
        completeFront(n < 0 ? net::lastError() : std::error_code());
        continue;
      }
      while (w.offset < w.content.size()) {
        const ssize_t n = ::send(fd(), w.content.data() + w.offset, w.content.size() - w.offset,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // The offset stays in the queued entry, so the next pump resumes there. If 4096 of 10000
        // bytes were taken, it sends the remaining 5904.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n < 0) {
          writeBroken = net::lastError();
          break;
        }
        w.offset += static_cast<std::size_t>(n);
      }
      if (writeBroken) continue;
      // The sending side is shut only after the last byte was accepted, so the peer reads all
      // content before the end of the stream. Datagram writes never get here, and final has no
      // effect on them.
      if (w.final && !writeShut) {
        writeShut = true;
        ::shutdown(fd(), SHUT_WR);
      }
      completeFront({});
    }
    return true;
  }

  void completeFront(std::error_code error) {
    auto handler = std::move(writes.front().handler);
    writes.pop_front();
    if (handler) post([handler, error] { handler(error); });
  }

  void pumpWrites() {
    // During a wait new writes just line up behind the front one, which keeps them in order.
    if (writeWaiting || closed) return;
    if (fd() < 0) {
      writeBroken = std::make_error_code(std::errc::not_connected);
    }
    if (writeNow()) return;
    writeWaiting = true;
    descriptor->async_wait(asio::posix::stream_descriptor::wait_write,
                           [weak = weak_from_this()](const std::error_code& ec) {
                             auto self = weak.lock();
                             if (!self) return;
                             self->writeWaiting = false;
                             if (ec || self->closed) return;
                             self->pumpWrites();
                           });
  }

  void close() {
    if (closed) return;
    // A last try without blocking: what the socket takes now is sent, and writes still queued
    // afterwards end as cancelled.
    if (fd() >= 0 && !writeBroken) writeNow();
    closed = true;
    while (!writes.empty()) completeFront(std::make_error_code(std::errc::operation_canceled));
    deliverRead(std::make_error_code(std::errc::operation_canceled), {});
    // A pending open is dropped without a call, unlike pending reads and writes, which are told of
    // the cancellation.
    openHandler = nullptr;
    adopted.reset();
    dropSocket();
  }
};

SocketIO::SocketIO(bool datagram) : state_(std::make_shared<State>(datagram)) {}

SocketIO::SocketIO(UniqueFd connected) : state_(std::make_shared<State>(false)) {
  state_->adopted = std::move(connected);
}

SocketIO::~SocketIO() {
  // The socket is closed on its executor, where a readiness handler may be running.
  auto state = std::move(state_);
  // Without a queue open() was never called, so no wait can be running and State may go right
  // here.
  if (!state->queue) return;
  auto queue = state->queue;
  // The lambda's copy keeps State alive until the socket is closed. Unlike close(), this makes no
  // last attempt to write.
  queue->async([state] {
    state->closed = true;
    state->dropSocket();
  });
}

bool SocketIO::isDatagram() const {
  return state_->datagram;
}

void SocketIO::open(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint& remote,
                    const NetworkParameters& parameters, OpenHandler handler) {
  auto& s = *state_;
  s.queue = queue;
  s.parameters = parameters;
  s.openHandler = std::move(handler);
  // An adopted socket is already connected, so the remote endpoint and the parameters play no part
  // in opening it.
  if (s.adopted) {
    s.takeSocket(std::move(s.adopted));
    s.finishOpen({}, false);
    return;
  }
  s.addresses.clear();
  s.nextAddress = 0;
  // Reported when the resolver succeeds but returns no addresses.
  s.lastError = std::make_error_code(std::errc::host_unreachable);
  net::resolve(queue, remote, parameters.ipVersion, s.datagram,
               [weak = std::weak_ptr<State>(state_)](std::error_code error,
                                                     std::vector<net::SocketAddress> addresses) {
                 auto self = weak.lock();
                 if (!self || self->closed) return;
                 if (error) {
                   // A failed lookup is always passed on as retryable, while a failed connect is
                   // judged by its error code.
                   self->finishOpen(error, true);
                   return;
                 }
                 self->addresses = std::move(addresses);
                 self->connectNext();
               });
}

void SocketIO::read(std::size_t maximumLength, ReadHandler handler) {
  state_->readHandler = std::move(handler);
  // Asking a stream for zero bytes would return zero, which looks like its end, so at least one is
  // requested.
  state_->readMaximum = maximumLength == 0 ? 1 : maximumLength;
  state_->tryRead();
}

void SocketIO::write(Bytes content, bool final, WriteHandler handler) {
  auto& s = *state_;
  if (s.closed) {
    s.post([handler] {
      if (handler) handler(std::make_error_code(std::errc::operation_canceled));
    });
    return;
  }
  // Queued even when the socket could take it now, so it cannot overtake earlier writes.
  s.writes.push_back({std::move(content), 0, final, std::move(handler)});
  s.pumpWrites();
}

void SocketIO::close() {
  state_->close();
}

std::optional<NetworkEndpoint> SocketIO::remoteEndpoint() const {
  // Before a socket exists and after close() this is -1, and the result is empty.
  const int fd = state_->fd();
  return fd >= 0 ? net::peerEndpoint(fd) : std::nullopt;
}

std::optional<NetworkEndpoint> SocketIO::localEndpoint() const {
  const int fd = state_->fd();
  return fd >= 0 ? net::localEndpoint(fd) : std::nullopt;
}

}  // namespace velmora
