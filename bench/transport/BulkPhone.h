#pragma once
// A phone that does nothing but send: for the first stream a channel opens it answers
// SYN_ACK and writes ready-made DATA frames as fast as the computer's window allows, with no
// target behind them. Measures what a computer-side carrier can take in, apart from the
// cost of a phone that relays a real connection.
#include <cstdint>

#include "tests/transport/TransportTestSupport.h"

namespace velmora::bench {

class BulkPhone {
 public:
  explicit BulkPhone(uint64_t bytesPerStream);
  uint16_t port() const { return server_.port(); }

 private:
  void serve(UniqueFd fd);
  const uint64_t bytesPerStream_;
  testing::TcpServer server_;
};

}  // namespace velmora::bench
