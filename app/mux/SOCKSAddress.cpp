#include "app/mux/SOCKSAddress.h"

#include <array>
#include <string>

#include "platform/Utf8.h"

namespace velmora {

namespace {

std::uint16_t portAt(ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

}  // namespace

Result<MuxEndpoint, MuxEndpointDecodeError> parseSOCKSAddress(std::uint8_t atyp, ByteView bytes,
                                                              std::size_t offset) {
  switch (atyp) {
    case MuxEndpoint::atypIPv4: {
      if (bytes.size() < offset + 6) return fail(MuxEndpointDecodeError::truncated());
      std::array<std::uint8_t, 4> addr{};
      for (std::size_t i = 0; i < addr.size(); ++i) addr[i] = bytes[offset + i];
      return MuxEndpoint::ipv4(addr, portAt(bytes, offset + 4));
    }
    case MuxEndpoint::atypIPv6: {
      if (bytes.size() < offset + 18) return fail(MuxEndpointDecodeError::truncated());
      std::array<std::uint8_t, 16> addr{};
      for (std::size_t i = 0; i < addr.size(); ++i) addr[i] = bytes[offset + i];
      return MuxEndpoint::ipv6(addr, portAt(bytes, offset + 16));
    }
    case MuxEndpoint::atypDomain: {
      if (bytes.size() < offset + 1) return fail(MuxEndpointDecodeError::truncated());
      const std::size_t length = bytes[offset];
      if (bytes.size() < offset + 1 + length + 2) return fail(MuxEndpointDecodeError::truncated());
      const auto* first = reinterpret_cast<const char*>(bytes.data() + offset + 1);
      std::string name(first, length);
      if (!utf8::isValid(name)) {
        return fail(MuxEndpointDecodeError::invalidDomainEncoding());
      }
      auto endpoint = MuxEndpoint::domain(std::move(name), portAt(bytes, offset + 1 + length));
      if (!endpoint) return fail(MuxEndpointDecodeError::invalidDomainEncoding());
      return std::move(*endpoint);
    }
    default:
      return fail(MuxEndpointDecodeError::unknownAtyp(atyp));
  }
}

}  // namespace velmora
