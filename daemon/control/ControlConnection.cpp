#include "daemon/control/ControlConnection.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "daemon/contract/ControlFrame.h"
#include "daemon/control/PeerCheck.h"
#include "daemon/system/DaemonLog.h"

namespace velmora {

namespace {

constexpr size_t readChunkBytes = 16384;

// The credentials that came with one read; null when the kernel attached none.
const ucred* senderOf(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // cmsg_len counts the header as well as the data, so a record too short to hold a whole ucred
    // is passed over.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      // Points into the caller's control buffer, so it is valid only until the next read fills
      // that buffer.
      return reinterpret_cast<const ucred*>(CMSG_DATA(c));
    }
  }
  return nullptr;
}

}  // namespace

ControlConnection::ControlConnection(ControlClientId id, std::shared_ptr<SerialQueue> queue,
                                     Socket socket, std::weak_ptr<ControlHandler> handler,
                                     Rules rules)
    : id_(id),
      queue_(std::move(queue)),
      socket_(std::move(socket)),
      handler_(std::move(handler)),
      rules_(std::move(rules)) {}

void ControlConnection::start(std::function<void(ControlClientId)> onEnded) {
  onEnded_ = std::move(onEnded);
  readTask_ = Task::spawn(
      queue_,
      [self = shared_from_this()](std::shared_ptr<CancelToken>) { return self->readLoop(); },
      {.name = "[xpc] client " + std::to_string(id_), .log = daemonLog});
}

void ControlConnection::close() {
  // Closing completes the pending wait in readLoop() with an error, and the loop then runs its
  // final steps.
  queue_->sync([this] {
    std::error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  });
}

asio::awaitable<void> ControlConnection::readLoop() {
  // The coroutine itself owns the object until it finishes, so the members stay valid across each
  // co_await.
  const auto self = shared_from_this();
  std::error_code ec;
  socket_.non_blocking(true, ec);
  while (!ec && socket_.is_open()) {
    // Waits for readiness only. The bytes are read with recvmsg(), because an asio read would not
    // hand over the sender's credentials.
    co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !socket_.is_open() || !readAvailable()) break;
    if (inbox_.empty()) {
      frameTimer_.cancel();
      frameTimer_ = {};
    } else if (!frameTimer_.valid()) {
      // A frame has begun: it must be whole in time, however slowly its bytes trickle in.
      frameTimer_ = queue_->after(rules_.frameDeadline,
                                  [weak = weak_from_this(), generation = ++frameGeneration_] {
                                    if (auto connection = weak.lock())
                                      connection->frameTimedOut(generation);
                                  });
    }
  }
  frameTimer_.cancel();
  std::error_code ignored;
  socket_.close(ignored);
  daemonLog("[xpc] client " + std::to_string(id_) + " disconnected");
  if (auto handler = handler_.lock()) handler->clientGone(id_);
  if (onEnded_) onEnded_(id_);
}

bool ControlConnection::readAvailable() {
  char chunk[readChunkBytes];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  for (;;) {
    iovec iov{chunk, sizeof chunk};
    // Set up anew on each pass, because recvmsg() overwrites the control length with what it
    // received.
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means the socket is drained and the connection goes on; any other error ends it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    // The kernel never joins bytes of two senders in one read, so this is who wrote them.
    if (const auto why = rules_.checkSender(senderOf(msg), clockTicksSinceBoot())) {
      rules_.refusalLog("[xpc] refused a request on client " + std::to_string(id_) + ": " + *why +
                        "; closing");
      return false;
    }
    // Appended only after the sender check, so bytes from a refused sender never reach the parser.
    inbox_.append(chunk, static_cast<size_t>(n));
    // Read until the socket is empty: the wait that follows reports only new bytes.
    if (!handleFrames()) return false;
  }
}

bool ControlConnection::handleFrames() {
  // Marks the start of the first unhandled frame; handled bytes are erased together at the end.
  // With 60 bytes held and bodies of 20 and 50 announced, the first frame moves this to 24, and
  // the 36 bytes left, fewer than 4 + 50, stay in inbox_.
  size_t at = 0;
  while (inbox_.size() - at >= 4) {
    const auto length = controlFrameLength(reinterpret_cast<const uint8_t*>(inbox_.data() + at));
    if (!length) {
      daemonLog("[xpc] client " + std::to_string(id_) + " sent a frame of bad length; closing");
      // After a bad length the start of the next frame is unknown, so the stream cannot be picked
      // up again.
      return false;
    }
    if (inbox_.size() - at - 4 < *length) break;
    const std::string body = inbox_.substr(at + 4, *length);
    at += 4 + *length;
    // A whole frame: the next one, if begun, has a deadline of its own.
    frameTimer_.cancel();
    // The empty handle makes valid() false, which lets readLoop() arm a new timer for a frame
    // already begun.
    frameTimer_ = {};
    if (!handle(body)) {
      daemonLog("[xpc] client " + std::to_string(id_) + " sent a malformed message; closing");
      return false;
    }
  }
  inbox_.erase(0, at);
  return true;
}

void ControlConnection::frameTimedOut(uint64_t generation) {
  // A callback already queued when its timer was cancelled may still run. If timer 4 was cancelled
  // and timer 5 armed, the call carrying 4 stops here and does not close the newer frame's
  // connection.
  if (generation != frameGeneration_ || inbox_.empty() || !socket_.is_open()) return;
  rules_.stallLog("[xpc] client " + std::to_string(id_) +
                  " left a frame unfinished past its deadline; closing");
  std::error_code ignored;
  socket_.close(ignored);
}

bool ControlConnection::handle(const std::string& body) {
  const auto request = decodeControlRequest(body);
  if (!request) return false;
  auto handler = handler_.lock();
  if (!handler) return false;
  if (const auto* apply = std::get_if<ApplyRequest>(&*request)) {
    const bool accepted = apply->config && handler->applyConfig(id_, *apply->config);
    send(AcceptedReply{apply->id, accepted});
    return true;
  }
  handler->status([weakSelf = weak_from_this(), requestId = std::get<StatusRequest>(*request).id](
                      std::optional<DaemonStatus> status) {
    auto self = weakSelf.lock();
    if (!self) return;
    self->queue_->async([self, requestId, status = std::move(status)] {
      self->send(StatusReply{requestId, status});
    });
  });
  return true;
}

void ControlConnection::send(const ControlReply& reply) {
  if (!socket_.is_open()) return;
  outbox_.push_back(encodeControlFrame(encodeControlMessage(reply)));
  if (!writing_) writeNext();
}

void ControlConnection::writeNext() {
  if (outbox_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // asio::buffer() only refers to the string, so it stays at the front until the write completes.
  // Appending to a deque does not move the elements already there.
  asio::async_write(socket_, asio::buffer(outbox_.front()),
                    [self = shared_from_this()](const std::error_code& ec, size_t) {
                      if (ec) {
                        std::error_code ignored;
                        // Closing the socket also ends the read loop, which then reports the
                        // client as gone.
                        self->socket_.close(ignored);
                        self->outbox_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->outbox_.pop_front();
                      self->writeNext();
                    });
}

}  // namespace velmora
