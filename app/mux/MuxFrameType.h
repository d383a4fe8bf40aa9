#pragma once
// The frame type byte of the mux wire protocol; raw values 0 and 7 to 255 are no type.
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora {

enum class MuxFrameType : std::uint8_t {
  syn = 1,
  synAck = 2,
  data = 3,
  windowUpdate = 4,
  fin = 5,
  rst = 6,
};

std::optional<MuxFrameType> muxFrameTypeFromRaw(std::uint8_t raw);

std::string_view name(MuxFrameType type);

}  // namespace velmora
