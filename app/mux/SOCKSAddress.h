#pragma once
// The SOCKS5 address reader shared by the SOCKS5 bridge and the UDP relay
// (MuxEndpoint.parseSOCKSAddress): ATYP 1 (4 bytes), 3 (length byte and name), 4 (16 bytes),
// each followed by a big-endian port, laid out as in the mux destination block
// (MuxEndpoint::decodeAddress); offsets count from the first byte of `bytes`.
#include <cstddef>
#include <cstdint>

#include "app/mux/Bytes.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxEndpointDecodeError.h"
#include "platform/Result.h"

namespace velmora {

Result<MuxEndpoint, MuxEndpointDecodeError> parseSOCKSAddress(std::uint8_t atyp, ByteView bytes,
                                                              std::size_t offset);

}  // namespace velmora
