/*
 * Builds, measures and parses SOCKS5 messages in plain byte buffers, keeping no state. The request
 * reply and the UDP header share one layout, four fixed bytes, an address of variable size and a
 * two-byte port, so both length functions go through addressBytes(). parseReply() relies on
 * replyBytes() for its bounds before it reads a field.
 */
#include "daemon/engine/Socks5Wire.h"

#include "daemon/engine/Checksum.h"

namespace velmora::engine::socks5 {

namespace {
// Address bytes for an address type, given the byte after ATYP (the length of a name).
std::optional<size_t> addressBytes(uint8_t atyp, uint8_t next) {
  switch (atyp) {
    case atypIpv4:
      return 4;
    case atypIpv6:
      return 16;
    case atypDomain:
      // The length byte itself counts as part of the address: a name of 11 bytes takes 12, so the
      // whole reply is 4 + 12 + 2 = 18 bytes.
      return size_t{1} + next;
    default:
      return std::nullopt;
  }
}
}  // namespace

std::array<uint8_t, 10> request(uint8_t command, Endpoint target) {
  std::array<uint8_t, 10> r{version, command, 0, atypIpv4};
  store32(r.data() + 4, target.addr);
  store16(r.data() + 8, target.port);
  return r;
}

bool methodAccepted(std::span<const uint8_t, methodReplyBytes> reply) {
  return reply[0] == version && reply[1] == 0;
}

std::optional<size_t> replyBytes(std::span<const uint8_t> head) {
  if (head.size() < 5) return std::nullopt;
  const auto addr = addressBytes(head[3], head[4]);
  if (!addr) return std::nullopt;
  return 4 + *addr + 2;
}

std::optional<Reply> parseReply(std::span<const uint8_t> reply) {
  const auto total = replyBytes(reply);
  if (!total || reply.size() != *total || reply[0] != version) return std::nullopt;
  Reply r;
  r.code = reply[1];
  // An IPv6 or named address still parses, with `bound` left empty; a nonzero code is returned as
  // well, for the caller to judge.
  if (reply[3] == atypIpv4) r.bound = Endpoint{load32(reply.data() + 4), load16(reply.data() + 8)};
  return r;
}

void writeUdpHeader(std::span<uint8_t, udpIPv4HeaderBytes> out, Endpoint target) {
  out[0] = 0;
  out[1] = 0;
  out[2] = 0;
  out[3] = atypIpv4;
  store32(out.data() + 4, target.addr);
  store16(out.data() + 8, target.port);
}

std::optional<size_t> udpHeaderBytes(std::span<const uint8_t> d) {
  if (d.size() < 5 || d[2] != 0) return std::nullopt;
  const auto addr = addressBytes(d[3], d[4]);
  if (!addr) return std::nullopt;
  const size_t total = 4 + *addr + 2;
  // A datagram that ends right after its header passes, and its payload is then empty.
  if (d.size() < total) return std::nullopt;
  return total;
}

}  // namespace velmora::engine::socks5
