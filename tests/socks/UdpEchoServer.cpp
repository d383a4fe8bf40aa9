/*
 * Answers each datagram with a prefix followed by its payload, on a background thread that lives
 * as long as the object. The prefix lets a client tell which server replied.
 */
#include "tests/socks/UdpEchoServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "tests/support/Loopback.h"

namespace velmora::sockstest {

UdpEchoServer::UdpEchoServer(std::string prefix) : prefix_(std::move(prefix)) {
  socket_ = testsupport::bindLoopbackUdp();
  // Socket and port are set before the thread starts, as the thread uses the socket at once.
  port_ = testsupport::boundPort(socket_.get());
  thread_ = std::thread([this] {
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0 || stopping_) break;
      // Counted before the echo, so a client holding the answer sees the count.
      ++datagrams_;
      std::vector<std::uint8_t> reply(prefix_.begin(), prefix_.end());
      reply.insert(reply.end(), buffer.begin(), buffer.begin() + n);
      ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen);
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  // The flag must be set before the shutdown wakes recvfrom: a result of 0 could also be an empty
  // datagram. Joining here keeps the socket open until the thread is done.
  stopping_ = true;
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::sockstest
