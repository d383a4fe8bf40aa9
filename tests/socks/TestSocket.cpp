#include "tests/socks/TestSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

namespace velmora::sockstest {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void setTimeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

TestSocket TestSocket::connectTCP(std::uint16_t port, std::chrono::milliseconds timeout,
                                  int receiveBuffer) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  setTimeout(fd.get(), timeout);
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return TestSocket(std::move(fd));
}

TestSocket TestSocket::bindUDP(std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  setTimeout(fd.get(), timeout);
  const sockaddr_in a = loopback(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return TestSocket(std::move(fd));
}

std::uint16_t TestSocket::localPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool TestSocket::sendAll(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes TestSocket::readUpTo(std::size_t n) {
  Bytes out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd_.get(), out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

Bytes TestSocket::readToEnd() {
  Bytes out;
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t r = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.insert(out.end(), buffer, buffer + r);
  }
  return out;
}

bool TestSocket::atEnd() {
  std::uint8_t byte;
  for (;;) {
    const ssize_t r = ::recv(fd_.get(), &byte, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
}

void TestSocket::shutdownWrite() {
  ::shutdown(fd_.get(), SHUT_WR);
}

bool TestSocket::sendTo(std::uint16_t port, const Bytes& datagram) {
  const sockaddr_in a = loopback(port);
  return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&a),
                  sizeof a) == static_cast<ssize_t>(datagram.size());
}

std::optional<Bytes> TestSocket::receiveDatagram() {
  Bytes out(65536);
  for (;;) {
    const ssize_t r = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(r));
    return out;
  }
}

}  // namespace velmora::sockstest
