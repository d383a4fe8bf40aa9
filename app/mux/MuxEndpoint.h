#pragma once
// Where the phone dials for a stream: IPv4, IPv6 or a host name, each with a port. Encodes
// to the destination block of a SYN: 0x00, address type (1, 3, 4), address, big-endian port.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "app/mux/Bytes.h"
#include "app/mux/MuxEndpointDecodeError.h"
#include "platform/Result.h"

namespace velmora {

class MuxEndpoint {
 public:
  static constexpr std::uint8_t atypIPv4 = 1;
  static constexpr std::uint8_t atypDomain = 3;
  static constexpr std::uint8_t atypIPv6 = 4;
  static constexpr std::size_t maxDomainBytes = 255;

  struct IPv4 {
    std::array<std::uint8_t, 4> addr{};
    std::uint16_t port = 0;
    bool operator==(const IPv4&) const = default;
  };
  struct IPv6 {
    std::array<std::uint8_t, 16> addr{};
    std::uint16_t port = 0;
    bool operator==(const IPv6&) const = default;
  };
  struct Domain {
    std::string name;  // UTF-8, at most maxDomainBytes
    std::uint16_t port = 0;
    bool operator==(const Domain&) const = default;
  };
  using Value = std::variant<IPv4, IPv6, Domain>;

  struct Decoded;
  using DecodeResult = Result<Decoded, MuxEndpointDecodeError>;

  static MuxEndpoint ipv4(std::array<std::uint8_t, 4> addr, std::uint16_t port);
  static MuxEndpoint ipv6(std::array<std::uint8_t, 16> addr, std::uint16_t port);
  // Nothing when the name is longer than 255 bytes or is not valid UTF-8.
  static std::optional<MuxEndpoint> domain(std::string name, std::uint16_t port);

  // The channel probe's destination, 198.18.0.1 port 49002.
  static const MuxEndpoint& livenessProbe();

  const Value& value() const { return value_; }
  std::uint16_t port() const;

  // The destination block: 8 bytes for IPv4, 20 for IPv6, name length + 5 for a name.
  Bytes encode() const;
  void encodeInto(Bytes& out) const;

  // Decodes the block at the head of `bytes`; bytes after it are not looked at.
  static DecodeResult decode(ByteView bytes);

  // The address and port that follow an address type byte, as in a SOCKS5 request: their
  // length (6, 18, or the name's length byte + 3) given the byte after the type; nothing
  // for an unknown type.
  static std::optional<std::size_t> addressBytes(std::uint8_t atyp, std::uint8_t first);
  // Decodes the address and port at the head of `bytes`; `consumed` counts them only.
  static DecodeResult decodeAddress(std::uint8_t atyp, ByteView bytes);

  // Log form: 1.2.3.4:443, [20010db8000000000000000000000001]:443, example.org:443.
  std::string description() const;

  bool operator==(const MuxEndpoint&) const = default;

 private:
  explicit MuxEndpoint(Value value) : value_(std::move(value)) {}
  Value value_;
};

struct MuxEndpoint::Decoded {
  MuxEndpoint endpoint;
  std::size_t consumed = 0;
};

}  // namespace velmora
