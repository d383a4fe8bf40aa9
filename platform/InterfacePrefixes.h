#pragma once
// Names of the machine's own Ethernet and Wi-Fi interfaces on Linux (en*, eth*,
// wl*): the one list used wherever an interface is chosen by its name.
#include <array>
#include <string_view>

namespace velmora {

inline constexpr std::array<std::string_view, 3> externalInterfacePrefixes = {"en", "eth", "wl"};

inline bool isExternalInterfaceName(std::string_view name) {
  for (const std::string_view prefix : externalInterfacePrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace velmora
