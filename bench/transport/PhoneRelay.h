#pragma once
// The phone's end of one mux channel for the benchmark: answers each SYN by
// dialling its loopback destination and relays that connection's bytes back as
// DATA under the channel's flow control.
#include <memory>
#include <thread>

#include "app/mux/MuxChannel.h"
#include "platform/SerialQueue.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::bench {

class PhoneRelay {
 public:
  PhoneRelay();
  ~PhoneRelay();
  uint16_t port() const { return server_.port(); }

 private:
  void serve(UniqueFd fd);
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("bench.phone");
  std::vector<std::thread> sources_;
  std::mutex mutex_;
  testing::TcpServer server_;
};

}  // namespace velmora::bench
