// Feeds arbitrary frames through the packet parser, the NAT and the SOCKS5
// reply parsers; anything they accept must rewrite without leaving the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "daemon/engine/Packet.h"
#include "daemon/engine/Socks5Wire.h"
#include "daemon/engine/TcpNat.h"

using namespace velmora::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TcpNat nat({0x0aff0001, {40001, 40002}, std::chrono::seconds(65), 60000});
  static TcpNat::Clock::time_point now{};
  now += std::chrono::milliseconds(250);
  if (size == 0) return 0;
  const size_t vnet = (data[0] & 1) ? vnetHeaderBytes : 0;
  std::vector<uint8_t> frame(data + 1, data + size);
  if (auto v = parsePacket(frame, vnet); v.ok()) {
    if (v->protocol == protoTcp) {
      nat.translate(frame, *v, now);
      TcpNat::Slot slot = 0;
      if (nat.bind(v->src.port & 1, v->src, &slot)) nat.release(slot, now);
    }
    std::vector<uint8_t> out(10 + 65535);
    buildUdpPacket(out, vnet, v->dst, v->src,
                   std::span<const uint8_t>(frame.data() + v->payloadOffset, v->payloadBytes), 1);
  }
  nat.expire(now);
  socks5::replyBytes(frame);
  socks5::parseReply(frame);
  socks5::udpHeaderBytes(frame);
  return 0;
}
