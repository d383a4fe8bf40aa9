#pragma once
// The phone's side of one mux channel over one byte pipe: a MuxChannel in the answering
// role whose SYNs are answered with SYN_ACK after dialling the destination (or with the
// probe line, or misbehaving as the peer's behaviour says). Lives on its pipe's loop thread
// (executor()), with every one of its relays.
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "tests/peer/PeerContext.h"
#include "tests/peer/TargetRelay.h"

namespace velmora::testpeer {

class PhoneChannel : public std::enable_shared_from_this<PhoneChannel> {
 public:
  using Closed = std::function<void(PhoneChannel*)>;

  // datagram: the pipe keeps record boundaries (a SOCK_SEQPACKET end standing for a UDP
  // flow), so every frame goes out as a record of its own.
  PhoneChannel(PeerContext& ctx, asio::posix::stream_descriptor pipe, MuxChannelType type,
               Closed onClosed, bool datagram = false);
  void start();
  asio::any_io_executor executor() { return pipe_.get_executor(); }
  MuxChannelType type() const { return type_; }
  // Drops the pipe as a vanished phone would: no frame, every target closed.
  void close();
  // Writes one frame of version 2 behind the frames already queued (on the loop thread).
  void sendBadFrame();

 private:
  struct Write {
    Bytes bytes;
    MuxCompletion written;
  };
  void readPipe();
  void write(Bytes bytes, MuxCompletion written);
  void writeNext();
  void onSyn(const std::shared_ptr<MuxStream>& stream);
  void answer(const std::shared_ptr<MuxStream>& stream, const PeerBehaviour& behaviour);
  void sendSynAck(const std::shared_ptr<MuxStream>& stream, MuxSynAckStatus status,
                  std::uint32_t window);

  PeerContext& ctx_;
  asio::posix::stream_descriptor pipe_;
  const MuxChannelType type_;
  Closed onClosed_;
  const bool datagram_;
  std::shared_ptr<MuxChannel> channel_;
  // Written frame buffers go back here for the relays' next reads.
  const std::shared_ptr<PayloadPool> payloads_ = std::make_shared<PayloadPool>();
  static constexpr std::size_t maxFramesPerWrite = 64;
  std::deque<Write> writes_;
  std::size_t inFlight_ = 0;  // frames at the head of writes_ being written
  bool writing_ = false;
  bool closed_ = false;
  std::map<std::uint32_t, std::shared_ptr<TargetRelay>> relays_;
  std::map<std::uint32_t, std::shared_ptr<asio::steady_timer>> delayed_;
  // Large enough to take many DATA frames per read.
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(256 * 1024);
};

}  // namespace velmora::testpeer
