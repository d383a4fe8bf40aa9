/*
 * Wraps loopback TCP and UDP descriptors in blocking calls whose waits are bounded by socket
 * timeouts. The two factories set those timeouts before handing out the socket. Stream reads retry
 * when a signal interrupts them and otherwise treat an error, including an expired timeout, as the
 * end of what can be read.
 */
#include "tests/socks/TestSocket.h"

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "tests/support/Loopback.h"

namespace velmora::sockstest {

namespace {

void setTimeout(int fd, std::chrono::milliseconds timeout) {
  // Splits the timeout into seconds and microseconds: 1500 ms becomes 1 and 500000. A timeout of
  // zero would mean waiting without limit.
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
  // Set before connecting because TCP fixes its window scale during the handshake.
  if (receiveBuffer > 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const sockaddr_in a = testsupport::loopbackAddress(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) fd.reset();
  return TestSocket(std::move(fd));
}

TestSocket TestSocket::bindUDP(std::chrono::milliseconds timeout) {
  UniqueFd fd = testsupport::bindLoopbackUdp();
  if (fd) setTimeout(fd.get(), timeout);
  return TestSocket(std::move(fd));
}

std::uint16_t TestSocket::localPort() const {
  return testsupport::boundPort(fd_.get());
}

bool TestSocket::sendAll(const Bytes& bytes) {
  return testsupport::sendAll(fd_.get(), bytes.data(), bytes.size());
}

// The timeout applies to each recv rather than to the whole call, so a slow trickle of bytes can
// take longer in total.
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
  const std::string all = testsupport::readAll(fd_.get());
  return Bytes(all.begin(), all.end());
}

// Waits for data, the end or the timeout. A byte that arrives is consumed and gives false, so call
// this only once the expected data has been read; a timeout also gives false.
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
  const sockaddr_in a = testsupport::loopbackAddress(port);
  return ::sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&a),
                  sizeof a) == static_cast<ssize_t>(datagram.size());
}

// The buffer exceeds the largest UDP payload, so no datagram is cut short. An empty datagram
// yields an empty value, whereas a timeout yields nullopt.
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
