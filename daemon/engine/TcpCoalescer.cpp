/*
 * Grows one held packet by appending the payloads of segments that continue it exactly, and
 * rebuilds its lengths and checksums only when it is taken. add() either absorbs a frame or
 * refuses it and leaves the held packet as it was; after a refusal the held packet must be written
 * first, or the flow's segments go out in the wrong order. take() returns a view into the buffer
 * that the next held frame overwrites, so it must be used before add() is called again.
 */
#include "daemon/engine/TcpCoalescer.h"

#include <cstring>

#include "daemon/engine/Checksum.h"

namespace velmora::engine {

namespace {

constexpr size_t ipBytes = 20;

// The payload sum of a segment whose checksum is valid: the whole segment and
// pseudo-header sum to zero, so the payload sums to minus the rest.
uint16_t payloadSum(const uint8_t* ip, size_t tcpHeaderBytes, size_t tcpBytes) {
  // The sum is derived from the header's checksum and not from the data, so a payload damaged
  // earlier still fails the checksum after joining.
  const uint16_t pseudo =
      pseudoHeaderSum(load32(ip + 12), load32(ip + 16), protoTcp, static_cast<uint32_t>(tcpBytes));
  return static_cast<uint16_t>(~sumBytes(ip + ipBytes, tcpHeaderBytes, pseudo));
}

bool joinableFlags(uint8_t flags) {
  return flags == tcpAck || flags == (tcpAck | 0x08);
}

}  // namespace

TcpCoalescer::TcpCoalescer() : packet_(65535) {}

bool TcpCoalescer::joinable(std::span<const uint8_t> frame, const PacketView& v) const {
  const uint8_t* a = packet_.data();
  const uint8_t* b = frame.data();
  const size_t th = v.payloadOffset - v.l4Offset;
  // The buffer size is also the largest IPv4 total length. With 40 header bytes and payloads of
  // 1460, 44 segments fit (64280 bytes) and a 45th (65740) is refused.
  if (th != tcpHeaderBytes_ || length_ + v.payloadBytes > packet_.size()) return false;
  if (a[9] != b[9] || std::memcmp(a + 12, b + 12, 8) != 0) return false;  // addresses
  if (a[1] != b[1] || a[6] != b[6] || a[8] != b[8]) return false;         // TOS, DF, TTL
  const uint8_t* ta = a + ipBytes;
  const uint8_t* tb = b + ipBytes;
  if (std::memcmp(ta, tb, 4) != 0 || load32(tb + 4) != nextSeq_) return false;  // ports, order
  // Held data ends with PSH: the sender finished a write there.
  if (ta[13] != tcpAck || !joinableFlags(tb[13])) return false;
  // Acknowledgement, window, urgent pointer and options must all agree.
  return std::memcmp(ta + 8, tb + 8, 5) == 0 && std::memcmp(ta + 14, tb + 14, 2) == 0 &&
         std::memcmp(ta + 18, tb + 18, th - 18) == 0;
}

bool TcpCoalescer::add(std::span<const uint8_t> frame, const PacketView& v) {
  if (v.vnetBytes != 0 || v.ipHeaderBytes != ipBytes || v.payloadBytes == 0 ||
      !joinableFlags(v.tcpFlags))
    return false;
  const size_t th = v.payloadOffset - v.l4Offset;
  const uint16_t sum = payloadSum(frame.data(), th, v.ipTotalBytes - ipBytes);
  // Payload sums can be added only when the new data starts at an even offset: after 1461 held
  // bytes, the next segment's bytes would fall into the opposite halves of the 16-bit words.
  if (held_ && joinable(frame, v) && (length_ - ipBytes - tcpHeaderBytes_) % 2 == 0) {
    std::memcpy(packet_.data() + length_, frame.data() + v.payloadOffset, v.payloadBytes);
    length_ += v.payloadBytes;
    // A PSH on the joined segment is carried into the held header, which makes joinable() refuse
    // what comes after it.
    packet_[ipBytes + 13] |= v.tcpFlags;
    dataSum_ = foldSum(uint64_t{dataSum_} + sum);
    nextSeq_ += static_cast<uint32_t>(v.payloadBytes);
    return true;
  }
  if (held_) return false;
  std::memcpy(packet_.data(), frame.data(), v.ipTotalBytes);
  held_ = true;
  length_ = v.ipTotalBytes;
  tcpHeaderBytes_ = th;
  nextSeq_ = load32(frame.data() + ipBytes + 4) + static_cast<uint32_t>(v.payloadBytes);
  dataSum_ = sum;
  return true;
}

std::span<const uint8_t> TcpCoalescer::take() {
  held_ = false;
  uint8_t* ip = packet_.data();
  store16(ip + 2, static_cast<uint16_t>(length_));
  store16(ip + 10, 0);
  store16(ip + 10, static_cast<uint16_t>(~sumBytes(ip, ipBytes)));
  uint8_t* tcp = ip + ipBytes;
  // The old checksum is zeroed first, or it would be counted in the new one; dataSum_ then stands
  // in for the payload.
  store16(tcp + 16, 0);
  const uint32_t tcpBytes = static_cast<uint32_t>(length_ - ipBytes);
  const uint16_t pseudo = pseudoHeaderSum(load32(ip + 12), load32(ip + 16), protoTcp, tcpBytes);
  store16(tcp + 16,
          static_cast<uint16_t>(~sumBytes(tcp, tcpHeaderBytes_, uint64_t{pseudo} + dataSum_)));
  return {packet_.data(), length_};
}

}  // namespace velmora::engine
