#pragma once
// The phone's end of one stream: dials the stream's destination (TCP on a tcp channel, a
// connected UDP socket on a udp channel), reports the outcome once through `answer`, then
// relays. TCP: DATA to the target in order, target bytes back as DATA in full 65535-byte payloads
// with at most two reads of the target (up to four payloads each) unsent, so the computer's window
// throttles the target, FIN both ways. UDP: one datagram per DATA frame and one DATA frame per
// reply datagram. Lives on its PhoneChannel's loop (`executor`), which owns it; the TCP target
// socket's reads and writes run on a loop of their own (ctx.targetLoop()), so that the channel's
// thread only cuts and writes frames. Members below say which side they belong to.
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "tests/peer/PayloadPool.h"
#include "tests/peer/PeerContext.h"

namespace velmora::testpeer {

class TargetRelay : public std::enable_shared_from_this<TargetRelay> {
 public:
  using Answer = std::function<void(MuxSynAckStatus)>;
  using Done = std::function<void()>;

  // `payloads` gives the buffers the target is read into.
  TargetRelay(PeerContext& ctx, const asio::any_io_executor& executor,
              std::weak_ptr<MuxChannel> channel, std::shared_ptr<MuxStream> stream,
              std::shared_ptr<PayloadPool> payloads, Answer answer, Done done);
  void start();
  // The stream has left the channel: flush what the computer sent, then close the target.
  void streamClosed();
  void stop();
  ~TargetRelay() { hold(false); }

 private:
  void resolved(const std::error_code& ec, const asio::ip::tcp::resolver::results_type& results);
  void connected(const std::error_code& ec);
  void dialFailed(const std::error_code& ec);
  void finishAnswer(MuxSynAckStatus status);
  void installCallbacks();
  void fromComputer(Bytes bytes);
  void macFin();
  void writeNext();
  void readTarget();
  void fromTarget(const std::error_code& ec, std::size_t n, std::size_t set);
  // Target side: counts the relay in heldRelays while it waits for a payload set.
  void hold(bool held);
  template <class F>
  void onTarget(F&& fn);
  template <class F>
  void onChannel(F&& fn);
  void readDatagram();
  void finish();

  PeerContext& ctx_;
  std::weak_ptr<MuxChannel> channel_;
  std::shared_ptr<MuxStream> stream_;
  const std::shared_ptr<PayloadPool> payloads_;
  Answer answer_;
  Done done_;
  const bool udp_;
  const asio::any_io_executor channelLoop_;
  const asio::any_io_executor targetLoop_;
  // Channel side.
  asio::ip::udp::socket udpSocket_;
  asio::steady_timer dialTimer_;
  bool macFin_ = false;
  bool streamClosed_ = false;
  bool finished_ = false;
  // Target side.
  asio::ip::tcp::resolver resolver_;
  asio::ip::tcp::socket tcp_;
  std::deque<Bytes> toTarget_;
  bool writing_ = false;
  bool shutdownWhenWritten_ = false;
  bool finishWhenWritten_ = false;
  // Several full DATA payloads per read of the target, each read straight into the payload
  // that is then handed to the channel. Two sets: one being read into (target side) while the
  // channel sends the other (channel side); a set goes back to the target side once taken.
  static constexpr std::size_t chunksPerRead = 4;
  std::array<std::array<Bytes, chunksPerRead>, 2> sets_;
  // Target side.
  std::array<bool, 2> setFree_{true, true};
  std::size_t nextSet_ = 0;
  bool reading_ = false;
  bool held_ = false;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65535);  // datagrams
};

}  // namespace velmora::testpeer
