#pragma once
// What a served channel and its relays share with the peer that owns them: safe from any of
// the peer's threads.
#include <asio/any_io_executor.hpp>
#include <atomic>
#include <functional>

#include "tests/peer/PeerBehaviour.h"

namespace velmora::testpeer {

struct PeerCounters {
  std::atomic<std::uint64_t> channels{0}, syns{0}, opened{0}, refused{0}, unreachable{0}, failed{0},
      resets{0}, probes{0}, bytesToTargets{0}, bytesFromTargets{0}, datagramsToTargets{0},
      datagramsFromTargets{0}, heldRelays{0};
  PeerStats snapshot() const;
};

struct PeerContext {
  std::function<PeerBehaviour()> behaviour;
  PeerCounters& counters;
  // The loop a new target socket's I/O runs on (spread over the peer's threads).
  std::function<asio::any_io_executor()> targetLoop;
};

}  // namespace velmora::testpeer
