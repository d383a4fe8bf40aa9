#pragma once
// The lifecycle state of one mux stream.
#include <cstdint>
#include <string_view>

namespace velmora {

enum class MuxStreamState : std::uint8_t {
  opening,
  open,
  halfClosedLocal,
  halfClosedRemote,
  closed
};

std::string_view name(MuxStreamState state);

}  // namespace velmora
