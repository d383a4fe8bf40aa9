#pragma once
// The SOCKS5 messages the engine speaks as a client (RFC 1928): the greeting
// without authentication, CONNECT and UDP ASSOCIATE requests for IPv4, their
// replies, and the UDP datagram header. Pure functions, no I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "daemon/engine/Packet.h"

namespace velmora::engine::socks5 {

inline constexpr uint8_t version = 5;
inline constexpr uint8_t cmdConnect = 1;
inline constexpr uint8_t cmdUdpAssociate = 3;
inline constexpr uint8_t atypIpv4 = 1;
inline constexpr uint8_t atypDomain = 3;
inline constexpr uint8_t atypIpv6 = 4;

// 05 01 00: one method, no authentication.
inline constexpr std::array<uint8_t, 3> greeting{version, 1, 0};
inline constexpr size_t methodReplyBytes = 2;

// VER CMD RSV ATYP=1 ADDR(4) PORT(2).
std::array<uint8_t, 10> request(uint8_t command, Endpoint target);

// The method reply is acceptable when it is 05 00.
bool methodAccepted(std::span<const uint8_t, methodReplyBytes> reply);

// How many bytes the request reply has in total, given at least its first
// five bytes; none while fewer are present or for an unknown address type.
std::optional<size_t> replyBytes(std::span<const uint8_t> head);

struct Reply {
  uint8_t code = 0xff;            // REP: 0 is success
  std::optional<Endpoint> bound;  // BND for an IPv4 reply
};
// Parses a complete reply; none when malformed.
std::optional<Reply> parseReply(std::span<const uint8_t> reply);

// RSV(2) FRAG ATYP=1 ADDR PORT in front of each relayed datagram.
inline constexpr size_t udpIPv4HeaderBytes = 10;
void writeUdpHeader(std::span<uint8_t, udpIPv4HeaderBytes> out, Endpoint target);

// The header length of a datagram from the relay, or none when it is malformed
// or fragmented (FRAG other than 0), which the engine drops.
std::optional<size_t> udpHeaderBytes(std::span<const uint8_t> datagram);

}  // namespace velmora::engine::socks5
