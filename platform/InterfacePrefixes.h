#pragma once
// Names of the machine's own Ethernet and Wi-Fi interfaces on Linux (en*, eth*,
// wl*): the one list used wherever an interface is chosen by its name. Also the names
// that VPN and tunnel tools give their interfaces.
#include <array>
#include <cstddef>
#include <string_view>

namespace velmora {

inline constexpr std::array<std::string_view, 3> externalInterfacePrefixes = {"en", "eth", "wl"};

template <std::size_t N>
inline bool startsWithAny(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

inline bool isExternalInterfaceName(std::string_view name) {
  return startsWithAny(name, externalInterfacePrefixes);
}

// Kernel tunnels (tun, tap, ppp, IPsec vti/xfrm, WireGuard) and the device names of the
// common VPN clients that create them.
inline constexpr std::array<std::string_view, 11> tunnelInterfacePrefixes = {
    "utun", "ipsec", "ppp", "tun", "tap", "wg", "vti", "xfrm", "tailscale", "zt", "nordlynx"};

inline bool isTunnelInterfaceName(std::string_view name) {
  return startsWithAny(name, tunnelInterfacePrefixes);
}

}  // namespace velmora
