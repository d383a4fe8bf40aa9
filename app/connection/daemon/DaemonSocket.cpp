/*
 * Connects to the daemon's Unix socket and moves whole frames over it within a deadline. The
 * socket is non-blocking, so the read and write loops try first and call waitFor() only when the
 * kernel has nothing to give or no room. The deadline is a point in time that the caller passes on
 * from call to call, so header, body and retries share one allowance instead of each getting a new
 * one.
 */
#include "app/connection/daemon/DaemonSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "daemon/contract/ControlFrame.h"

namespace velmora {
namespace {

std::string errnoText(int error) {
  return std::strerror(error);
}

// Waits for `events` on fd until the deadline; false on the deadline.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out again on each round, so an interrupted poll does not lengthen the wait. Rounded
    // up, because 0.4 ms cut down to 0 would give up before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next read or write reports it
  }
}

// Reads exactly n bytes; "" when done, else why not.
std::string readExactly(int fd, char* out, size_t n, std::chrono::steady_clock::time_point deadline,
                        bool* timedOut) {
  // A stream may deliver the bytes in pieces: if 1 of 4 header bytes comes first, at is 1 and the
  // next recv asks for 3. With n at 0 the loop is skipped and the result is success.
  for (size_t at = 0; at < n;) {
    const ssize_t got = ::recv(fd, out + at, n - at, MSG_DONTWAIT);
    if (got > 0) {
      at += static_cast<size_t>(got);
      continue;
    }
    if (got == 0) return "the daemon closed the connection";
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errnoText(errno);
    if (!waitFor(fd, POLLIN, deadline)) {
      if (timedOut) *timedOut = true;
      return "no reply in time";
    }
  }
  return {};
}

}  // namespace

Result<UniqueFd, std::string> connectToDaemon(const std::string& path, uid_t daemonUid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit as well: sun_path holds 108 bytes on Linux, so a path of 107 is
  // accepted and one of 108 refused.
  if (path.size() >= sizeof address.sun_path) return fail(std::string("socket path too long"));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(errnoText(errno));
  // A Unix socket's connect completes at once or fails (EAGAIN: the backlog is full).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return fail(errnoText(errno));
  ucred peer{};
  socklen_t size = sizeof peer;
  // The uid comes from the kernel and not from anything the server sends, and it is compared
  // before the caller gets the socket.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
    return fail("no credentials of the daemon: " + errnoText(errno));
  if (peer.uid != daemonUid) {
    return fail("the control socket is served by uid " + std::to_string(peer.uid) +
                ", not by uid " + std::to_string(daemonUid));
  }
  return fd;
}

Result<void, std::string> writeFrameBefore(int fd, const std::string& frame,
                                           std::chrono::steady_clock::time_point deadline) {
  for (size_t at = 0; at < frame.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // would by default end the process.
    const ssize_t n = ::send(fd, frame.data() + at, frame.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText(errno));
    if (!waitFor(fd, POLLOUT, deadline)) return fail(std::string("the daemon does not read"));
  }
  return {};
}

Result<std::string, std::string> readFrameBefore(int fd,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 bool* timedOut) {
  uint8_t header[4];
  if (auto e = readExactly(fd, reinterpret_cast<char*>(header), 4, deadline, timedOut); !e.empty())
    return fail(e);
  const auto length = controlFrameLength(header);
  if (!length) return fail(std::string("the daemon sent a frame of bad length"));
  // The length has passed controlFrameLength() by now, so a bad header never decides how much is
  // allocated.
  std::string body(*length, '\0');
  if (auto e = readExactly(fd, body.data(), body.size(), deadline, timedOut); !e.empty())
    return fail(e);
  return body;
}

}  // namespace velmora
