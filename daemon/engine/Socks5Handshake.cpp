/*
 * Drives a SOCKS5 client exchange as a state machine that resumes where the last call stopped.
 * step() tests the phases in order without else, so one call can pass through several when the
 * socket already has the bytes. Received bytes gather in received_, counted by have_, which
 * restarts at zero for each message. Failed and done are final: later calls return the same
 * answer.
 */
#include "daemon/engine/Socks5Handshake.h"

#include <sys/socket.h>

#include <cerrno>

#include "daemon/engine/SocketUtil.h"

namespace velmora::engine {

Socks5Handshake::Progress Socks5Handshake::pending() const {
  return phase_ == Phase::failed ? Progress::failed : Progress::waiting;
}

Socks5Handshake::Progress Socks5Handshake::fail() {
  phase_ = Phase::failed;
  return Progress::failed;
}

// A short or refused write counts as failure, since no unsent remainder is kept for a later call.
bool Socks5Handshake::send(int fd, std::span<const uint8_t> bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(bytes.size());
}

bool Socks5Handshake::read(int fd, bool& canRead, size_t need) {
  while (have_ < need) {
    if (!canRead) return false;
    // Asks only for the missing bytes, so data that follows right behind the reply stays in the
    // socket for the relay.
    const ssize_t n = ::recv(fd, received_.data() + have_, need - have_, 0);
    if (n > 0) {
      have_ += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (errno == EAGAIN) canRead = false;
    } else {
      fail();
      return false;
    }
  }
  return true;
}

Socks5Handshake::Progress Socks5Handshake::step(int fd, bool& canWrite, bool& canRead) {
  if (phase_ == Phase::connecting) {
    if (!canWrite) return Progress::waiting;
    // A failed connect also makes the socket writable, so its pending error is checked before the
    // greeting goes out.
    if (socketError(fd) != 0 || !send(fd, socks5::greeting)) return fail();
    phase_ = Phase::greeting;
    have_ = 0;
  }
  if (phase_ == Phase::greeting) {
    if (!read(fd, canRead, socks5::methodReplyBytes)) return pending();
    if (!socks5::methodAccepted(
            std::span<const uint8_t, socks5::methodReplyBytes>(received_.data(), 2)) ||
        !send(fd, socks5::request(command_, target_)))
      return fail();
    phase_ = Phase::requesting;
    have_ = 0;
  }
  if (phase_ == Phase::requesting) {
    // The reply's length follows from its first five bytes.
    if (!read(fd, canRead, 5)) return pending();
    // have_ survives between calls, so a resumed call passes the five-byte read at once and works
    // out the total again: 10 for IPv4, at most 262 for a name, which just fills received_.
    const auto total = socks5::replyBytes(std::span<const uint8_t>(received_.data(), have_));
    if (!total) return fail();
    if (!read(fd, canRead, *total)) return pending();
    const auto reply = socks5::parseReply(std::span<const uint8_t>(received_.data(), *total));
    if (!reply || reply->code != 0) return fail();
    reply_ = *reply;
    phase_ = Phase::done;
  }
  return phase_ == Phase::done ? Progress::done : Progress::failed;
}

}  // namespace velmora::engine
