#pragma once
// Blocking loopback sockets for tests, with a receive deadline so that a test that waits
// for bytes that never come fails instead of hanging.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/mux/Bytes.h"
#include "platform/UniqueFd.h"

namespace velmora::sockstest {

class TestSocket {
 public:
  // TCP to 127.0.0.1:port; an invalid socket when the connect fails.
  // receiveBuffer > 0 sets SO_RCVBUF before the connect.
  static TestSocket connectTCP(std::uint16_t port,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5),
                               int receiveBuffer = 0);
  // UDP bound to 127.0.0.1 (any port).
  static TestSocket bindUDP(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  bool valid() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  std::uint16_t localPort() const;

  bool sendAll(const Bytes& bytes);
  bool sendAll(const std::string& text) { return sendAll(Bytes(text.begin(), text.end())); }
  // Up to n bytes: fewer when the peer ends its data or the deadline passes.
  Bytes readUpTo(std::size_t n);
  // Everything until the peer ends its data (or the deadline).
  Bytes readToEnd();
  // True when the peer has ended its data (or reset) with nothing more to read.
  bool atEnd();
  void shutdownWrite();
  // UDP.
  bool sendTo(std::uint16_t port, const Bytes& datagram);
  std::optional<Bytes> receiveDatagram();

 private:
  explicit TestSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace velmora::sockstest
