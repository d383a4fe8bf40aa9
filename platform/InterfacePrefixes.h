#pragma once
// Names of the machine's own Ethernet and Wi-Fi interfaces on Linux (en*, eth*,
// wl*): the one list used wherever an interface is chosen by its name.
#include <array>
#include <string>
#include <string_view>

#include "platform/UserDefaults.h"

namespace velmora {

inline constexpr std::array<std::string_view, 3> externalInterfacePrefixes = {"en", "eth", "wl"};

inline bool isExternalInterfaceName(std::string_view name) {
  for (const std::string_view prefix : externalInterfacePrefixes) {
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

}  // namespace velmora
