#pragma once
// Names of the machine's own Ethernet and Wi-Fi interfaces on Linux (en*, eth*,
// wl*): the one list used wherever an interface is chosen by its name. Also the names
// that VPN and tunnel tools give their interfaces.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/UserDefaults.h"

namespace velmora {

inline constexpr std::array<std::string_view, 3> externalInterfacePrefixes = {"en", "eth", "wl"};

template <std::size_t N>
inline bool startsWithAny(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  for (const std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// Linux has no AWDL: the peer-to-peer transports use the links whose names begin
// with this user setting ("p2p-" for a Wi-Fi Direct group, say); "awdl" when it is
// unset or empty, since an empty prefix would take every interface.
inline constexpr const char* peerToPeerInterfacePrefixKey = "PeerToPeerInterfacePrefix";
inline constexpr const char* defaultPeerToPeerInterfacePrefix = "awdl";

inline std::string peerToPeerInterfacePrefix(const UserDefaults& defaults) {
  const auto value = defaults.string(peerToPeerInterfacePrefixKey);
  return value && !value->empty() ? *value : std::string(defaultPeerToPeerInterfacePrefix);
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
