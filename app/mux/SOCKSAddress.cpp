/*
 * Decodes the address part of a SOCKS message with the shared mux decoder and keeps just the
 * endpoint.
 */
#include "app/mux/SOCKSAddress.h"

#include <algorithm>

namespace velmora {

Result<MuxEndpoint, MuxEndpointDecodeError> parseSOCKSAddress(std::uint8_t atyp, ByteView bytes,
                                                              std::size_t offset) {
  // An offset past the end is clamped, giving the decoder an empty view.
  auto decoded = MuxEndpoint::decodeAddress(atyp, bytes.subspan(std::min(offset, bytes.size())));
  if (!decoded) return fail(decoded.error());
  return std::move(decoded->endpoint);
}

}  // namespace velmora
