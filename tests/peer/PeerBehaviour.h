#pragma once
// How the test peer plays the phone, and what it has done. Not shipped.
#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::testpeer {

// Read at each SYN, so a change applies to streams opened afterwards.
struct PeerBehaviour {
  bool neverAnswer = false;                  // SYNs get no answer at all
  std::chrono::milliseconds answerDelay{0};  // the answer (or the dial) waits this long
  bool resetStreams = false;                 // every SYN is answered with RST
  bool badFrame = false;                     // a SYN is answered with a frame of version 2
  std::uint32_t receiveWindow = 262144;      // the window each SYN_ACK ok carries
  std::string probeLine = "QX-PROBE velmora-test-peer";  // sent with a line feed
  std::chrono::milliseconds dialTimeout{5000};           // then the SYN_ACK says unreachable
};

struct PeerStats {
  std::uint64_t channels = 0;     // pipes served so far
  std::uint64_t syns = 0;         // SYNs received
  std::uint64_t opened = 0;       // SYN_ACK ok sent (probes included)
  std::uint64_t refused = 0;      // status connectionRefused sent
  std::uint64_t unreachable = 0;  // status hostUnreachable sent
  std::uint64_t failed = 0;       // status generalFailure sent
  std::uint64_t resets = 0;       // SYNs answered with RST
  std::uint64_t probes = 0;       // probe lines sent
  std::uint64_t bytesToTargets = 0;
  std::uint64_t bytesFromTargets = 0;
  std::uint64_t datagramsToTargets = 0;
  std::uint64_t datagramsFromTargets = 0;
  // Relays that read nothing from their target now: the channel still holds both payload
  // sets (no send window for them, or not yet written).
  std::uint64_t heldRelays = 0;
};

}  // namespace velmora::testpeer
