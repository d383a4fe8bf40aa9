#pragma once
// A test-only carrier: one MuxChannel over a TCP connection to a loopback port (the test
// peer that plays the phone), on a queue of its own. It stands in for the real transports
// in end-to-end tests and benchmarks: reads into one reused buffer and writes queued frames
// in gathered batches.
#include <array>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/socks/ChannelConduit.h"

namespace velmora::sockstest {

class SocketConduit : public ChannelConduit {
 public:
  // Dials 127.0.0.1:port and runs a channel of `type` once connected.
  static std::shared_ptr<SocketConduit> connect(std::uint16_t port, MuxChannelType type);
  ~SocketConduit() override;

  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void close();

 private:
  SocketConduit(std::uint16_t port, MuxChannelType type);
  void start();
  void connected(const std::error_code& error);
  void readLoop();
  void writeFrame(Bytes frame, MuxCompletion written);
  void writeNext();
  void teardown();
  bool canOpen() const override { return ready_; }
  std::weak_ptr<SocketConduit> weakSocket() {
    return std::static_pointer_cast<SocketConduit>(shared_from_this());
  }

  const std::uint16_t port_;
  asio::ip::tcp::socket socket_;  // queue only
  // Many DATA frames per read, so few frames straddle two reads.
  std::vector<std::uint8_t> readBuffer_ = std::vector<std::uint8_t>(1024 * 1024);
  struct Write {
    Bytes frame;
    MuxCompletion written;
  };
  std::deque<Write> writes_;  // queue only
  std::size_t inFlight_ = 0;  // frames of writes_ being written
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::condition_variable readyChanged_;
};

}  // namespace velmora::sockstest
