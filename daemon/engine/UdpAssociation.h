#pragma once
// One captured UDP flow (a source and destination pair): a SOCKS5 UDP
// ASSOCIATE, its datagrams sent with the SOCKS5 UDP header to the relay the
// proxy names, and replies written back into the TUN device as from the
// original destination. A few datagrams wait while the association opens; it
// ends with its control connection, after 10 s without an answer, or after
// 60 s without traffic. Owned by the engine; engine thread only.
#include <array>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "daemon/engine/Packet.h"
#include "daemon/engine/Session.h"
#include "daemon/engine/Socks5Handshake.h"

namespace velmora::engine {

class UdpAssociation final : public Session {
 public:
  static constexpr std::chrono::seconds openLimit{10};
  static constexpr std::chrono::seconds idleLimit{60};
  static constexpr size_t maxQueued = 8;

  UdpAssociation(Engine& engine, FlowKey flow);
  ~UdpAssociation() override;

  // Opens the control connection and the datagram socket; false when that
  // already failed (the association has then ended).
  bool start();

  // A datagram read from the TUN device for this flow.
  void send(std::span<const uint8_t> payload);

  void pump() override;
  void abort() override;
  void tick(Clock::time_point now) override;

 private:
  void handshake();
  void transmit(std::span<const uint8_t> payload);
  void receive();
  void end();

  FlowKey flow_;
  Side control_;
  Side udp_;
  std::optional<Socks5Handshake> handshake_;  // once the datagram socket has its address
  bool ready_ = false;  // the relay is known and the datagram socket connected to it
  std::deque<std::vector<uint8_t>> queued_;
  Clock::time_point started_;
  Clock::time_point lastActivity_;
};

}  // namespace velmora::engine
