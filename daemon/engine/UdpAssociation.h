#pragma once
// One captured UDP flow (a source and destination pair): a SOCKS5 UDP
// ASSOCIATE, its datagrams sent with the SOCKS5 UDP header to the relay the
// proxy names, and replies written back into the TUN device as from the
// original destination. A few datagrams wait while the association opens; it
// ends with its control connection, after 10 s without an answer, or after
// 60 s without traffic. Owned by the engine; engine thread only.
#include <array>
#include <deque>
#include <span>
#include <vector>

#include "daemon/engine/Packet.h"
#include "daemon/engine/Session.h"

namespace velmora::engine {

class UdpAssociation final : public Session {
 public:
  static constexpr std::chrono::seconds kOpenLimit{10};
  static constexpr std::chrono::seconds kIdleLimit{60};
  static constexpr size_t kMaxQueued = 8;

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
  enum class Phase { connecting, greeting, associating, ready };

  bool readControl(size_t need);
  bool sendControl(std::span<const uint8_t> bytes);
  void handshake();
  void transmit(std::span<const uint8_t> payload);
  void receive();
  void end();

  FlowKey flow_;
  Side control_;
  Side udp_;
  Endpoint local_;
  Phase phase_ = Phase::connecting;
  std::deque<std::vector<uint8_t>> queued_;
  std::array<uint8_t, 262> hs_{};
  size_t have_ = 0;
  Clock::time_point started_;
  Clock::time_point lastActivity_;
};

}  // namespace velmora::engine
