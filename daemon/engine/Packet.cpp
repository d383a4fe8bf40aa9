/*
 * Parses, rewrites and builds IPv4 frames in caller-owned buffers. The parser compares each length
 * with the bytes present before reading further, and returns a view of offsets and addresses. The
 * TCP rewrite trusts that view, including for the old addresses, so it must come from the same
 * frame, not yet rewritten. The UDP builder needs no view and computes both checksums from
 * scratch.
 */
#include "daemon/engine/Packet.h"

#include <cstring>

#include "daemon/engine/Checksum.h"

namespace velmora::engine {

namespace {

bool unicastDestination(uint32_t a) {
  const uint32_t top = a >> 24;
  if (top == 0) return false;          // "this network"
  // The top four bits are 0xe for 224 to 239 and 0xf for 240 to 255, so one comparison covers both
  // ranges.
  if ((a >> 28) >= 0xe) return false;  // multicast, reserved, limited broadcast
  return true;
}

}  // namespace

Result<PacketView, PacketDrop> parsePacket(std::span<const uint8_t> frame, size_t vnetBytes) {
  PacketView v;
  v.vnetBytes = vnetBytes;
  // One byte past the virtio-net header is enough to read the IP version, so a short frame of
  // another version is reported as notIpv4.
  if (frame.size() < vnetBytes + 1) return fail(PacketDrop::truncated);
  if (vnetBytes) {
    const uint8_t* h = frame.data();
    v.vnet.flags = h[0];
    v.vnet.gsoType = h[1];
    std::memcpy(&v.vnet.hdrLen, h + 2, 2);
    std::memcpy(&v.vnet.gsoSize, h + 4, 2);
    std::memcpy(&v.vnet.csumStart, h + 6, 2);
    std::memcpy(&v.vnet.csumOffset, h + 8, 2);
  }
  const uint8_t* ip = frame.data() + vnetBytes;
  const size_t avail = frame.size() - vnetBytes;
  if ((ip[0] >> 4) != 4) return fail(PacketDrop::notIpv4);
  if (avail < 20) return fail(PacketDrop::truncated);
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  v.ipHeaderBytes = size_t{ip[0] & 0x0fu} * 4;
  v.ipTotalBytes = load16(ip + 2);
  if (v.ipHeaderBytes < 20 || v.ipTotalBytes < v.ipHeaderBytes) return fail(PacketDrop::badHeader);
  // A frame longer than the IP total is accepted, and the extra bytes stay out of the payload.
  if (v.ipTotalBytes > avail || v.ipHeaderBytes > avail) return fail(PacketDrop::truncated);
  const uint16_t frag = load16(ip + 6);
  // Both tests are needed: a first fragment has offset 0 but the more-fragments bit 0x2000, while
  // a last one has only an offset.
  if ((frag & 0x2000) || (frag & 0x1fff)) return fail(PacketDrop::fragment);
  v.protocol = ip[9];
  v.src.addr = load32(ip + 12);
  v.dst.addr = load32(ip + 16);
  if (v.protocol != protoTcp && v.protocol != protoUdp)
    return fail(PacketDrop::unsupportedProtocol);
  if (!unicastDestination(v.dst.addr) || (v.src.addr >> 28) == 0xe)
    return fail(PacketDrop::notUnicast);

  v.l4Offset = vnetBytes + v.ipHeaderBytes;
  const size_t l4Bytes = v.ipTotalBytes - v.ipHeaderBytes;
  const uint8_t* l4 = frame.data() + v.l4Offset;
  size_t l4Header = 0;
  if (v.protocol == protoTcp) {
    if (l4Bytes < 20) return fail(PacketDrop::truncated);
    l4Header = static_cast<size_t>(l4[12] >> 4) * 4;
    if (l4Header < 20) return fail(PacketDrop::badHeader);
    if (l4Header > l4Bytes) return fail(PacketDrop::truncated);
    v.tcpFlags = l4[13];
    v.payloadBytes = l4Bytes - l4Header;
  } else {
    if (l4Bytes < 8) return fail(PacketDrop::truncated);
    const size_t udpLen = load16(l4 + 4);
    if (udpLen < 8) return fail(PacketDrop::badHeader);
    if (udpLen > l4Bytes) return fail(PacketDrop::truncated);
    l4Header = 8;
    // Uses UDP's own length, which may be smaller than the space the IP header leaves.
    v.payloadBytes = udpLen - 8;
  }
  v.src.port = load16(l4);
  v.dst.port = load16(l4 + 2);
  v.payloadOffset = v.l4Offset + l4Header;

  if (vnetBytes) {
    // The ECN bit only modifies the type: 0x81 becomes 1, gsoTcpV4.
    const uint8_t gso = v.vnet.gsoType & static_cast<uint8_t>(~gsoEcn);
    if (gso != gsoNone && !(gso == gsoTcpV4 && v.protocol == protoTcp))
      return fail(PacketDrop::badOffload);
    if (v.vnet.flags & vnetNeedsCsum) {
      // The checksum field's position within the TCP or UDP header. csumStart is compared without
      // vnetBytes because it counts from the IP header.
      const size_t wantOffset = v.protocol == protoTcp ? 16 : 6;
      if (v.vnet.csumStart != v.ipHeaderBytes || v.vnet.csumOffset != wantOffset)
        return fail(PacketDrop::badOffload);
      v.partialChecksum = true;
    } else if (gso != gsoNone) {
      return fail(PacketDrop::badOffload);
    }
  }
  return v;
}

void rewriteTcp(std::span<uint8_t> frame, const PacketView& v, Endpoint src, Endpoint dst) {
  uint8_t* ip = frame.data() + v.vnetBytes;
  uint8_t* tcp = frame.data() + v.l4Offset;
  uint16_t ipCheck = load16(ip + 10);
  ipCheck = checksumReplace32(ipCheck, v.src.addr, src.addr);
  ipCheck = checksumReplace32(ipCheck, v.dst.addr, dst.addr);
  store16(ip + 10, ipCheck);
  store32(ip + 12, src.addr);
  store32(ip + 16, dst.addr);

  uint16_t check = load16(tcp + 16);
  // A partial sum covers addresses but not ports, which the kernel adds when it sums the segment.
  // A full checksum covers both, so the ports are patched too.
  if (v.partialChecksum) {
    check = sumReplace32(check, v.src.addr, src.addr);
    check = sumReplace32(check, v.dst.addr, dst.addr);
  } else {
    check = checksumReplace32(check, v.src.addr, src.addr);
    check = checksumReplace32(check, v.dst.addr, dst.addr);
    check = checksumReplace16(check, v.src.port, src.port);
    check = checksumReplace16(check, v.dst.port, dst.port);
  }
  store16(tcp + 16, check);
  store16(tcp, src.port);
  store16(tcp + 2, dst.port);
}

size_t buildUdpPacket(std::span<uint8_t> out, size_t vnetBytes, Endpoint src, Endpoint dst,
                      std::span<const uint8_t> payload, uint16_t ipId) {
  // 20 bytes of IPv4 header plus 8 of UDP, so the largest payload is 65535 - 28 = 65507 bytes.
  const size_t total = 28 + payload.size();
  if (total > 65535 || out.size() < vnetBytes + total) return 0;
  std::memset(out.data(), 0, vnetBytes);
  uint8_t* ip = out.data() + vnetBytes;
  ip[0] = 0x45;
  ip[1] = 0;
  store16(ip + 2, static_cast<uint16_t>(total));
  store16(ip + 4, ipId);
  store16(ip + 6, 0);
  ip[8] = 64;
  ip[9] = protoUdp;
  // The field must be zero while the header is summed below.
  store16(ip + 10, 0);
  store32(ip + 12, src.addr);
  store32(ip + 16, dst.addr);
  store16(ip + 10, static_cast<uint16_t>(~sumBytes(ip, 20)));
  uint8_t* udp = ip + 20;
  const uint16_t udpLen = static_cast<uint16_t>(8 + payload.size());
  store16(udp, src.port);
  store16(udp + 2, dst.port);
  store16(udp + 4, udpLen);
  store16(udp + 6, 0);
  if (!payload.empty()) std::memcpy(udp + 8, payload.data(), payload.size());
  uint16_t check = static_cast<uint16_t>(
      ~sumBytes(udp, udpLen, pseudoHeaderSum(src.addr, dst.addr, protoUdp, udpLen)));
  if (check == 0) check = 0xffff;  // zero means "no checksum" in UDP
  store16(udp + 6, check);
  return vnetBytes + total;
}

}  // namespace velmora::engine
