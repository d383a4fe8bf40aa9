#pragma once
// The Mac side for tests: a MuxStreamConduit that carries one MuxChannel over a byte pipe
// (a socketpair end or a connected socket), with a reader and an ordered writer. Like the
// real carriers it resets streams the phone opens and, when the pipe ends or the channel
// fails, closes all streams and drops the channel.
//
// Queue: a dedicated SerialQueue ("velmora.test.pipe"), since the opens block their caller
// on it. The pipe's I/O keeps the object alive until close() or the pipe's end.
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxStreamConduit.h"
#include "platform/SerialQueue.h"
#include "platform/UniqueFd.h"

namespace velmora::testpeer {

// A connected pair of stream sockets (AF_UNIX).
std::pair<UniqueFd, UniqueFd> socketPair();

class PipeConduit : public MuxStreamConduit, public std::enable_shared_from_this<PipeConduit> {
 public:
  struct Token {
    explicit Token() = default;
  };
  PipeConduit(Token, UniqueFd pipe, MuxChannelType type);
  static std::shared_ptr<PipeConduit> create(UniqueFd pipe, MuxChannelType type);

  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) override;
  std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                  Configure configure) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
            MuxCompletion completion) override;
  void sendFin(const std::shared_ptr<MuxStream>& stream) override;
  void reset(const std::shared_ptr<MuxStream>& stream) override;
  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) override;

  // Ends the pipe from this side; waits until it is done.
  void close();
  bool ready() const { return ready_.load(); }
  std::optional<MuxFrameDecodeError> channelError() const;
  std::size_t rejectedInboundStreams() const { return rejected_.load(); }
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

  // Runs fn(channel) on the queue and waits; channel is nullptr once the pipe has ended.
  template <class F>
  auto withChannel(F fn) {
    return queue_->sync([&] { return fn(channel_.get()); });
  }

 private:
  struct Write {
    Bytes bytes;
    MuxCompletion written;
  };
  void start();
  void readPipe();
  void write(Bytes bytes, MuxCompletion written);
  void writeNext();
  void teardown();

  std::shared_ptr<SerialQueue> queue_;
  asio::posix::stream_descriptor pipe_;
  const MuxChannelType type_;
  std::shared_ptr<MuxChannel> channel_;  // queue only
  std::deque<Write> writes_;             // queue only
  bool writing_ = false;                 // queue only
  std::atomic<bool> ready_{false};
  std::atomic<std::size_t> rejected_{0};
  mutable std::mutex errorMutex_;
  std::optional<MuxFrameDecodeError> error_;
  std::array<std::uint8_t, 65536> buffer_{};
};

}  // namespace velmora::testpeer
