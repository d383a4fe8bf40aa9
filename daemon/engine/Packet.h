#pragma once
// IPv4 packets as the TUN device carries them: the parser (no I/O, every field
// checked against the bytes present), the NAT rewrite with incremental checksum
// updates, and the builder of UDP replies.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/Result.h"

namespace velmora::engine {

// An IPv4 address and port, both in host order.
struct Endpoint {
  uint32_t addr = 0;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// One direction of a flow.
struct FlowKey {
  Endpoint src;
  Endpoint dst;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t a = uint64_t{k.src.addr} << 32 | k.dst.addr;
    uint64_t b = uint64_t{k.src.port} << 16 | k.dst.port;
    a ^= b * 0x9e3779b97f4a7c15ull;
    a ^= a >> 29;
    a *= 0xbf58476d1ce4e5b9ull;
    return static_cast<size_t>(a ^ (a >> 32));
  }
};

// The virtio-net header in front of each packet when offload is negotiated
// (host byte order, as the TUN driver uses it).
struct VnetHeader {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};
inline constexpr size_t vnetHeaderBytes = 10;
inline constexpr uint8_t vnetNeedsCsum = 1;
inline constexpr uint8_t gsoNone = 0;
inline constexpr uint8_t gsoTcpV4 = 1;
inline constexpr uint8_t gsoEcn = 0x80;

inline constexpr uint8_t protoTcp = 6;
inline constexpr uint8_t protoUdp = 17;
inline constexpr uint8_t tcpFin = 0x01;
inline constexpr uint8_t tcpSyn = 0x02;
inline constexpr uint8_t tcpRst = 0x04;
inline constexpr uint8_t tcpAck = 0x10;

enum class PacketDrop {
  truncated,            // shorter than its headers say
  notIpv4,              // IPv6 or anything else
  badHeader,            // inconsistent lengths or offsets
  fragment,             // a fragment of a larger datagram
  unsupportedProtocol,  // ICMP and everything but TCP and UDP
  notUnicast,           // multicast, broadcast or reserved destination
  badOffload,           // an offload request this engine does not handle
};

// Where the parts of one packet lie; offsets count from the start of the frame.
struct PacketView {
  size_t vnetBytes = 0;
  VnetHeader vnet;
  size_t ipHeaderBytes = 0;
  size_t ipTotalBytes = 0;
  uint8_t protocol = 0;
  Endpoint src;
  Endpoint dst;
  size_t l4Offset = 0;
  size_t payloadOffset = 0;
  size_t payloadBytes = 0;
  uint8_t tcpFlags = 0;
  // The TCP checksum field holds only the pseudo-header sum; the kernel
  // completes it, so a rewrite patches the address change alone.
  bool partialChecksum = false;
  FlowKey flow() const { return {src, dst}; }
};

// Parses one frame read from the TUN device; `vnetBytes` is 0 or vnetHeaderBytes.
Result<PacketView, PacketDrop> parsePacket(std::span<const uint8_t> frame, size_t vnetBytes);

// Rewrites a parsed TCP packet's addresses and ports in place, keeping the IPv4
// and TCP checksums valid.
void rewriteTcp(std::span<uint8_t> frame, const PacketView& view, Endpoint src, Endpoint dst);

// Writes a UDP datagram from `src` to `dst` as an IPv4 packet (after a zeroed
// virtio-net header of `vnetBytes`) into `out`. Returns the frame length, or 0
// when it does not fit.
size_t buildUdpPacket(std::span<uint8_t> out, size_t vnetBytes, Endpoint src, Endpoint dst,
                      std::span<const uint8_t> payload, uint16_t ipId);

}  // namespace velmora::engine
