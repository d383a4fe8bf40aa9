#pragma once
// Joins consecutive TCP segments of one flow, read in one batch from a device
// without offload, into one large packet before it is written back, as the
// kernel's own receive offload would. Without it each 1.5 KB segment costs a
// write and a trip through the receiving TCP stack; the kernel takes IPv4
// packets of up to 64 KiB on a TUN device whatever its MTU. The joined
// checksum comes from the segments' own checksums, so no payload is summed
// again. Owned by one engine run; engine thread only.
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/engine/Packet.h"

namespace velmora::engine {

class TcpCoalescer {
 public:
  TcpCoalescer();

  // Takes a translated plain TCP frame: joins it to the held packet or holds
  // it. False when it cannot be held (the caller flushes, then writes it).
  bool add(std::span<const uint8_t> frame, const PacketView& view);

  bool holding() const { return held_; }
  // The held packet with its headers and checksums completed; it is released.
  std::span<const uint8_t> take();

 private:
  bool joinable(std::span<const uint8_t> frame, const PacketView& view) const;

  std::vector<uint8_t> packet_;
  bool held_ = false;
  size_t length_ = 0;
  size_t tcpHeaderBytes_ = 0;
  uint32_t nextSeq_ = 0;
  uint16_t dataSum_ = 0;  // the payload's one's complement sum
};

}  // namespace velmora::engine
