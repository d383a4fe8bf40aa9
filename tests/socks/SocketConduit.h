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

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxStreamConduit.h"
#include "platform/SerialQueue.h"

namespace velmora::sockstest {

class SocketConduit : public MuxStreamConduit, public std::enable_shared_from_this<SocketConduit> {
 public:
  // Dials 127.0.0.1:port and runs a channel of `type` once connected.
  static std::shared_ptr<SocketConduit> connect(std::uint16_t port, MuxChannelType type);
  ~SocketConduit() override;

  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(5));
  void close();

  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) override;
  std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                  Configure configure) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
            MuxCompletion completion) override;
  void sendFin(const std::shared_ptr<MuxStream>& stream) override;
  void reset(const std::shared_ptr<MuxStream>& stream) override;
  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) override;

 private:
  SocketConduit(std::uint16_t port, MuxChannelType type);
  void start();
  void connected(const std::error_code& error);
  void readLoop();
  void writeFrame(Bytes frame, MuxCompletion written);
  void writeNext();
  void teardown();
  // On the queue: runs fn with the channel when it is usable.
  template <class F>
  void withChannel(F&& fn);

  const std::uint16_t port_;
  const std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<MuxChannel> channel_;  // queue only
  asio::ip::tcp::socket socket_;         // queue only
  std::array<std::uint8_t, 64 * 1024> readBuffer_{};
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
