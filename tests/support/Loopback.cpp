/*
 * Makes loopback TCP and UDP sockets for tests and inspects those this process already holds.
 * boundLoopback is the shared first step of the UDP, listening and refusing sockets; they differ
 * in what follows the bind, and boundPort then tells which port the kernel chose. The lookups go
 * through socketsWhere, which scans the process's own descriptors and hands back duplicates, so a
 * caller can examine a socket that other code in the process owns.
 */
#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

namespace velmora::testsupport {

namespace {

struct Ends {
  sockaddr_in local{}, peer{};
};

// Doubles as the filter for the scan: files, pipes and unconnected sockets fail one of the two
// calls, and the family check drops sockets whose address is no sockaddr_in.
std::optional<Ends> endsOf(int fd) {
  Ends ends;
  socklen_t localLength = sizeof ends.local, peerLength = sizeof ends.peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &localLength) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &peerLength) != 0 ||
      ends.local.sin_family != AF_INET || ends.peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  return ends;
}

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Duplicates of this process's connected IPv4 sockets whose ends `match`.
std::vector<UniqueFd> socketsWhere(const std::function<bool(const Ends&)>& match) {
  std::vector<UniqueFd> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // The number may be closed and reused meanwhile: the duplicate is what gets checked.
    UniqueFd copy(::fcntl(std::atoi(entry.path().filename().c_str()), F_DUPFD_CLOEXEC, 0));
    if (!copy) continue;
    const auto ends = endsOf(copy.get());
    if (ends && match(*ends)) found.push_back(std::move(copy));
  }
  return found;
}

UniqueFd boundLoopback(int type) {
  UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopbackAddress(0);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return UniqueFd();
  return fd;
}

}  // namespace

// Address and port are stored in network byte order, so comparisons against these fields need
// htonl and htons too.
sockaddr_in loopbackAddress(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

UniqueFd bindLoopbackUdp() {
  return boundLoopback(SOCK_DGRAM);
}

UniqueFd listenLoopbackTcp(int backlog) {
  UniqueFd fd = boundLoopback(SOCK_STREAM);
  if (fd && ::listen(fd.get(), backlog) != 0) return UniqueFd();
  return fd;
}

uint16_t boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

RefusingPort refusingPort() {
  RefusingPort held;
  held.socket = boundLoopback(SOCK_STREAM);
  held.port = boundPort(held.socket.get());
  return held;
}

UniqueFd connectLoopbackTcp(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in addr = loopbackAddress(port);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return UniqueFd();
  return fd;
}

bool sendAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; SIGPIPE would by default end the
    // whole test process. A short send just advances `p` and loops.
    const ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

std::string readAll(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // Capping the request leaves bytes past `limit` in the socket: with a limit of 70000 and 65536
    // bytes read, the next call asks for at most 4464.
    const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, limit - out.size()), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

UniqueFd otherEndInThisProcess(int fd) {
  const auto ends = endsOf(fd);
  if (!ends) return UniqueFd();
  auto found = socketsWhere([&](const Ends& other) {
    // The two ends mirror each other: if `fd` goes from port 40000 to 5000, its other end goes
    // from 5000 to 40000.
    return same(other.local, ends->peer) && same(other.peer, ends->local);
  });
  return found.empty() ? UniqueFd() : std::move(found.front());
}

std::vector<UniqueFd> socketsConnectedTo(uint16_t port) {
  return socketsWhere([&](const Ends& other) {
    return other.peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
           other.peer.sin_port == htons(port);
  });
}

bool nothingUnreadFrom(uint16_t port) {
  const auto sockets = socketsConnectedTo(port);
  // all_of holds for an empty list, so without the first test a port with no connection would
  // count as fully read.
  return !sockets.empty() && std::all_of(sockets.begin(), sockets.end(), [](const UniqueFd& s) {
    int unread = 0;
    return ::ioctl(s.get(), FIONREAD, &unread) == 0 && unread == 0;
  });
}

bool sendStalled(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  // A zero timeout samples the socket without blocking. An error or hangup makes poll return 1, so
  // a broken connection does not count as stalled.
  pollfd room{fd, POLLOUT, 0};
  return info.tcpi_notsent_bytes > 0 && info.tcpi_snd_wnd == 0 && info.tcpi_unacked == 0 &&
         ::poll(&room, 1, 0) == 0;
}

}  // namespace velmora::testsupport
