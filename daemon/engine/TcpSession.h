#pragma once
// One captured TCP connection: the socket the engine's listener accepted and a
// SOCKS5 CONNECT to the original destination, relayed both ways with
// half-close. Connect limit 10 s and idle limit 300 s; on failure the client is
// reset. Owned by the engine; engine thread only.
#include <array>
#include <vector>

#include "daemon/engine/Packet.h"
#include "daemon/engine/Session.h"
#include "daemon/engine/Socks5Handshake.h"
#include "daemon/engine/SplicePipe.h"
#include "daemon/engine/TcpNat.h"

namespace velmora::engine {

class TcpSession final : public Session {
 public:
  static constexpr std::chrono::seconds connectLimit{10};
  static constexpr std::chrono::seconds idleLimit{300};

  TcpSession(Engine& engine, UniqueFd client, TcpNat::Slot slot, FlowKey original);
  ~TcpSession() override;

  // Registers the client and dials the proxy; false when that already failed
  // (the session has then ended).
  bool start();

  void pump() override;
  void abort() override;
  void tick(Clock::time_point now) override;

 private:
  // One direction of the relay; bytes the receiver could not take yet wait here.
  struct Direction {
    std::vector<uint8_t> pending;
    size_t offset = 0;
    bool eof = false;   // the sender has closed its side
    bool shut = false;  // and the receiver has been told
    uint64_t moved = 0;
    SplicePipe pipe;  // once the direction has moved enough
  };

  // A direction moves through a pipe of its own after this many bytes.
  static constexpr uint64_t spliceAfterBytes = 1 << 20;

  void handshake();
  void relay();
  // Moves data from `from` to `to`; true when anything changed.
  bool move(Side& from, Side& to, Direction& d);
  bool movePiped(Side& from, Side& to, Direction& d);
  bool readyToRead(const Side& from, Side& to, Direction& d, bool& moved);
  bool readGaveNothing(ssize_t n, Side& from, Side& to, Direction& d, bool moved);
  void end(bool reset);

  Side client_;
  Side socks_;
  TcpNat::Slot slot_;
  FlowKey original_;
  Socks5Handshake handshake_;
  bool relaying_ = false;  // the proxy has accepted the CONNECT
  Direction up_;           // client to proxy
  Direction down_;         // proxy to client
  Clock::time_point started_;
  Clock::time_point lastActivity_;
};

}  // namespace velmora::engine
