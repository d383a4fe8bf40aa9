#pragma once
// Byte strings of the mux layer: owned buffers and borrowed views.
#include <cstdint>
#include <span>
#include <vector>

namespace velmora {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace velmora
