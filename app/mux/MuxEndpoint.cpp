/*
 * Builds stream destinations and converts them to and from their wire bytes. Encoding writes a
 * leading zero byte, the address type, the address and the port. Decoding strips the first two
 * bytes and leaves the rest to the address decoder, which also serves input that has no leading
 * byte. That decoder first works out the full length from the type and the next byte, and reads
 * the fields only once that many bytes are present.
 */
#include "app/mux/MuxEndpoint.h"

#include <algorithm>
#include <cstdio>

#include "app/mux/MuxFrame.h"
#include "platform/Utf8.h"

namespace velmora {

MuxEndpoint MuxEndpoint::ipv4(std::array<std::uint8_t, 4> addr, std::uint16_t port) {
  return MuxEndpoint(IPv4{addr, port});
}

MuxEndpoint MuxEndpoint::ipv6(std::array<std::uint8_t, 16> addr, std::uint16_t port) {
  return MuxEndpoint(IPv6{addr, port});
}

std::optional<MuxEndpoint> MuxEndpoint::domain(std::string name, std::uint16_t port) {
  // The limit counts bytes, not characters, because the encoded name is preceded by a single
  // length byte.
  if (name.size() > maxDomainBytes || !utf8::isValid(name)) return std::nullopt;
  return MuxEndpoint(Domain{std::move(name), port});
}

const MuxEndpoint& MuxEndpoint::livenessProbe() {
  static const MuxEndpoint probe = ipv4({198, 18, 0, 1}, 49002);
  return probe;
}

std::uint16_t MuxEndpoint::port() const {
  return std::visit([](const auto& v) { return v.port; }, value_);
}

// Appends to `out` and leaves what it already holds in place.
void MuxEndpoint::encodeInto(Bytes& out) const {
  out.push_back(0x00);
  if (const auto* v4 = std::get_if<IPv4>(&value_)) {
    out.push_back(atypIPv4);
    out.insert(out.end(), v4->addr.begin(), v4->addr.end());
  } else if (const auto* v6 = std::get_if<IPv6>(&value_)) {
    out.push_back(atypIPv6);
    out.insert(out.end(), v6->addr.begin(), v6->addr.end());
  } else {
    const auto& d = std::get<Domain>(value_);
    out.push_back(atypDomain);
    // The cast loses nothing: domain() rejects names over 255 bytes, and a decoded name takes its
    // length from one byte.
    out.push_back(static_cast<std::uint8_t>(d.name.size()));
    out.insert(out.end(), d.name.begin(), d.name.end());
  }
  const std::uint16_t p = port();
  // High byte first: port 443 is 0x01BB and goes out as 0x01, 0xBB.
  out.push_back(static_cast<std::uint8_t>(p >> 8));
  out.push_back(static_cast<std::uint8_t>(p));
}

Bytes MuxEndpoint::encode() const {
  Bytes out;
  // Covers both IP forms and names up to 17 bytes; longer names make the buffer grow.
  out.reserve(22);
  encodeInto(out);
  return out;
}

MuxEndpoint::DecodeResult MuxEndpoint::decode(ByteView bytes) {
  if (bytes.size() < 4) return fail(MuxEndpointDecodeError::truncated());
  auto decoded = decodeAddress(bytes[1], bytes.subspan(2));
  // Adds the leading byte and the type byte, so an IPv4 block counts 6 + 2 = 8.
  if (decoded) decoded->consumed += 2;
  return decoded;
}

std::optional<std::size_t> MuxEndpoint::addressBytes(std::uint8_t atyp, std::uint8_t first) {
  switch (atyp) {
    case atypIPv4:
      return 4 + 2;
    case atypIPv6:
      return 16 + 2;
    case atypDomain:
      // Length byte, name and port: an 11-byte name gives 1 + 11 + 2 = 14. Only this type uses
      // `first`.
      return 1 + std::size_t{first} + 2;
    default:
      return std::nullopt;
  }
}

MuxEndpoint::DecodeResult MuxEndpoint::decodeAddress(std::uint8_t atyp, ByteView bytes) {
  // Empty input passes 0 as the next byte; every known type still needs at least 3 bytes, so it
  // ends as truncated, while an unknown type is reported as such whatever the length.
  const auto length = addressBytes(atyp, bytes.empty() ? 0 : bytes[0]);
  if (!length) return fail(MuxEndpointDecodeError::unknownAtyp(atyp));
  if (bytes.size() < *length) return fail(MuxEndpointDecodeError::truncated());
  const std::uint8_t* p = bytes.data();
  if (atyp == atypIPv4) {
    const std::array<std::uint8_t, 4> addr{p[0], p[1], p[2], p[3]};
    return Decoded{ipv4(addr, readBE16(p + 4)), *length};
  }
  if (atyp == atypIPv6) {
    std::array<std::uint8_t, 16> addr{};
    std::copy_n(p, addr.size(), addr.begin());
    return Decoded{ipv6(addr, readBE16(p + 16)), *length};
  }
  // The length check above already covers the name and the two port bytes behind it.
  const std::size_t n = p[0];
  std::string name(reinterpret_cast<const char*>(p + 1), n);
  if (!utf8::isValid(name)) return fail(MuxEndpointDecodeError::invalidDomainEncoding());
  return Decoded{MuxEndpoint(Domain{std::move(name), readBE16(p + 1 + n)}), *length};
}

std::string MuxEndpoint::description() const {
  if (const auto* v4 = std::get_if<IPv4>(&value_)) {
    return std::to_string(v4->addr[0]) + "." + std::to_string(v4->addr[1]) + "." +
           std::to_string(v4->addr[2]) + "." + std::to_string(v4->addr[3]) + ":" +
           std::to_string(v4->port);
  }
  if (const auto* v6 = std::get_if<IPv6>(&value_)) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (const std::uint8_t b : v6->addr) {
      // Two digits per byte keep leading zeros, so 0x0d prints as "0d" and the address is always
      // 32 digits without colons.
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 0x0F]);
    }
    return out + "]:" + std::to_string(v6->port);
  }
  const auto& d = std::get<Domain>(value_);
  return d.name + ":" + std::to_string(d.port);
}

}  // namespace velmora
