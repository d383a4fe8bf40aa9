#pragma once
// The TCP NAT that lets the kernel's own TCP stack end captured connections.
//
// A client's packet X:x -> D:d read from the TUN device is written back as
// D:n -> A:L, where A:L is one of the engine's listeners on the tunnel address
// and n a NAT port; the listener's replies A:L -> D:n become D:d -> X:x again.
// The fake source D always routes back into the TUN device, since D was
// captured in the first place. The engine learns each accepted connection's
// original destination from its peer address D:n and listener port L.
//
// A slot (listener, NAT port) is reused only after its connection has been
// quiet for `hold`: the kernel keeps a closed connection in TIME_WAIT for 60 s,
// and a SYN that hits it stalls for a second. Owned by one engine run; engine
// thread only.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "daemon/engine/Packet.h"

namespace velmora::engine {

class TcpNat {
 public:
  using Clock = std::chrono::steady_clock;
  using Slot = uint32_t;  // listener index << 16 | NAT port

  struct Options {
    uint32_t listenAddr = 0;              // the tunnel address, host order
    std::vector<uint16_t> listenerPorts;  // the engine's listeners on it
    std::chrono::seconds hold{65};
    uint16_t firstPort = 1024;  // NAT ports used: firstPort...65535
  };

  enum class Verdict { write, drop };

  explicit TcpNat(Options options);

  // Rewrites a TCP packet read from the TUN device in place for writing back,
  // or tells to drop it (no mapping, no free slot).
  Verdict translate(std::span<uint8_t> frame, const PacketView& view, Clock::time_point now);

  // The original flow of a connection accepted from `peer` on listener `listenerIndex`,
  // marking its slot as held by a session; none for a stale or unknown peer.
  std::optional<FlowKey> bind(size_t listenerIndex, Endpoint peer, Slot* slot);

  // The session of `slot` has ended; the slot is freed once quiet for `hold`.
  void release(Slot slot, Clock::time_point now);

  // Frees slots whose hold has passed.
  void expire(Clock::time_point now);

  size_t entries() const { return entries_.size(); }
  size_t freeSlots() const { return free_.size(); }

 private:
  enum class State { pending, bound, released };
  struct Entry {
    FlowKey original;
    State state = State::pending;
    Clock::time_point lastSeen;
  };

  Verdict forward(std::span<uint8_t> frame, const PacketView& view, Clock::time_point now);
  Verdict reverse(std::span<uint8_t> frame, const PacketView& view, size_t listenerIndex,
                  Clock::time_point now);
  void scheduleExpiry(Slot slot, Clock::time_point due);

  Options options_;
  std::unordered_map<FlowKey, Slot, FlowKeyHash> byFlow_;
  std::unordered_map<Slot, Entry> entries_;
  std::deque<Slot> free_;  // oldest-freed first
  std::deque<std::pair<Slot, Clock::time_point>> expiry_;
};

}  // namespace velmora::engine
