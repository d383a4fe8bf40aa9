/*
 * Converts endpoints between host order and socket addresses and wraps the few socket calls the
 * sessions need, keeping no state of its own.
 */
#include "daemon/engine/SocketUtil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmora::engine {

sockaddr_in toSockaddr(Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.addr);
  sa.sin_port = htons(e.port);
  return sa;
}

Endpoint fromSockaddr(const sockaddr_in& sa) {
  return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

std::string formatEndpoint(Endpoint e) {
  return std::to_string(e.addr >> 24) + "." + std::to_string((e.addr >> 16) & 0xff) + "." +
         std::to_string((e.addr >> 8) & 0xff) + "." + std::to_string(e.addr & 0xff) + ":" +
         std::to_string(e.port);
}

Result<UniqueFd, int> connectNonBlocking(Endpoint to) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
  const sockaddr_in sa = toSockaddr(to);
  // EINPROGRESS counts as success: the outcome shows only once the socket turns writable, and
  // socketError() then reads it.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
      errno != EINPROGRESS)
    return fail(errno);
  return fd;
}

void setNoDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reading SO_ERROR also clears it, so a second call returns 0 unless a new error has come up; ask
// once and keep the answer.
int socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

uint64_t openDescriptorCount() {
  // Stays 0 when the folder cannot be opened, so 0 means unknown, not that nothing is held.
  uint64_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
    // With descriptors 0, 1 and 2 open the listing shows four entries, so the result is 4 - 1 = 3.
    if (n > 0) --n;  // the folder's own descriptor
  }
  return n;
}

void resetOnClose(int fd) {
  if (fd < 0) return;
  const linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

}  // namespace velmora::engine
