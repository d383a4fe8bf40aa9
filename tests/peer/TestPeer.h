#pragma once
// A test peer that plays the phone over any byte pipe: each pipe carries one mux channel
// (tcp or udp kind) whose streams it dials out to their destinations. It can serve a
// descriptor it is given, listen on a TCP port (a channel per accepted connection) and
// dial out (sending a pairing token first, as a phone dialling in to the hotspot
// listener does). Everything runs on a few I/O threads of its own, each channel (with its
// streams) on one of them; the public calls are safe from any thread but the peer's own.
// Not shipped.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "app/mux/Bytes.h"
#include "app/mux/MuxChannelType.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"
#include "tests/peer/PeerBehaviour.h"

namespace velmora::testpeer {

class TestPeer {
 public:
  explicit TestPeer(PeerBehaviour behaviour = {});
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  void setBehaviour(PeerBehaviour behaviour);
  PeerBehaviour behaviour() const;

  // Serves one channel over a connected stream descriptor (a socketpair end, a socket).
  void serve(UniqueFd pipe, MuxChannelType type);
  // Listens on host:port (port 0 picks a free one); returns the bound port.
  Result<std::uint16_t, std::error_code> listen(const std::string& host, std::uint16_t port,
                                                MuxChannelType type);
  // Serves channels over UDP on host:port (port 0 picks a free one), one per remote
  // address, each frame one datagram; returns the bound port.
  Result<std::uint16_t, std::error_code> listenDatagrams(const std::string& host,
                                                         std::uint16_t port, MuxChannelType type);
  // Connects to host:port, writes `firstBytes` (e.g. the 16-byte pairing token), then
  // serves a channel on the connection.
  Result<void, std::error_code> dial(const std::string& host, std::uint16_t port,
                                     MuxChannelType type, const Bytes& firstBytes = {});

  PeerStats stats() const;
  std::size_t openChannels() const;
  // Drops every pipe at once, as a phone that goes away; listeners stay.
  void closeChannels();
  // Writes one frame of version 2 on every open channel of `type`, between its other frames,
  // as a confused phone would; returns once each channel has queued it.
  void sendBadFrame(MuxChannelType type);

 private:
  struct Runtime;
  std::shared_ptr<Runtime> rt_;
};

}  // namespace velmora::testpeer
