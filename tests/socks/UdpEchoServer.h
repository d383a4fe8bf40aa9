#pragma once
// Answers every datagram on 127.0.0.1 with the same bytes, prefixed by `prefix`.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "platform/UniqueFd.h"

namespace velmora::sockstest {

class UdpEchoServer {
 public:
  explicit UdpEchoServer(std::string prefix = {});
  ~UdpEchoServer();
  std::uint16_t port() const { return port_; }
  std::uint64_t datagrams() const { return datagrams_.load(); }

 private:
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::string prefix_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> datagrams_{0};
  std::thread thread_;
};

}  // namespace velmora::sockstest
