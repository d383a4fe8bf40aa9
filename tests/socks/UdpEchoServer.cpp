#include "tests/socks/UdpEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace velmora::sockstest {

UdpEchoServer::UdpEchoServer(std::string prefix) : prefix_(std::move(prefix)) {
  socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping_) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0 || stopping_) break;
      std::vector<std::uint8_t> reply(prefix_.begin(), prefix_.end());
      reply.insert(reply.end(), buffer.begin(), buffer.begin() + n);
      ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen);
      ++datagrams_;
    }
  });
}

UdpEchoServer::~UdpEchoServer() {
  stopping_ = true;
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

}  // namespace velmora::sockstest
