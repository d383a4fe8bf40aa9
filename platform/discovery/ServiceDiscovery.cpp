/*
 * Builds the text forms of discovery values and classifies a network interface from its sysfs
 * entries. A browse result's text is put together from the service's text and the type word of
 * each interface, so a change to either toString changes it too. Only the interface lookup reads
 * the system.
 */
#include "platform/discovery/ServiceDiscovery.h"

#include <net/if_arp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace velmora {

std::string ServiceName::toString() const {
  // An empty domain prints as "local", so two names that compare unequal can share one text.
  return name + "." + type + "." + (domain.empty() ? std::string("local") : domain) + ".";
}

const char* toString(InterfaceType type) {
  switch (type) {
    case InterfaceType::wifi:
      return "wifi";
    case InterfaceType::wiredEthernet:
      return "wiredEthernet";
    case InterfaceType::loopback:
      return "loopback";
    case InterfaceType::other:
      return "other";
  }
  // Reached only for a value outside the enumerators.
  return "other";
}

InterfaceType interfaceTypeOf(const std::string& name) {
  // A name is a single path component; anything else is not an interface.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return InterfaceType::other;
  }
  const std::filesystem::path dir = std::filesystem::path("/sys/class/net") / name;
  std::error_code ec;
  // Checked before the type file, because Wi-Fi devices commonly report ARPHRD_ETHER as well and
  // would come out as wiredEthernet. With the error_code overloads a failed lookup counts as
  // absent and does not throw.
  if (std::filesystem::exists(dir / "wireless", ec) ||
      std::filesystem::exists(dir / "phy80211", ec)) {
    return InterfaceType::wifi;
  }
  std::ifstream in(dir / "type");
  int arphrd = -1;
  if (!(in >> arphrd)) return InterfaceType::other;
  if (arphrd == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
  if (arphrd == ARPHRD_LOOPBACK) return InterfaceType::loopback;
  return InterfaceType::other;
}

std::string BrowseResult::description() const {
  std::vector<std::string> names;
  names.reserve(interfaces.size());
  for (const auto& i : interfaces) names.push_back(i.name + ":" + velmora::toString(i.type));
  // Sorting here makes the text independent of the order of the interfaces vector.
  std::sort(names.begin(), names.end());
  std::string text = service.toString() + "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) text += ",";
    text += names[i];
  }
  return text + "}";
}

std::string DiscoveryState::toString() const {
  switch (kind) {
    case Kind::setup:
      return "setup";
    case Kind::waiting:
      return "waiting(" + error + ")";
    case Kind::ready:
      return "ready";
    case Kind::failed:
      return "failed(" + error + ")";
    case Kind::cancelled:
      return "cancelled";
  }
  return "setup";
}

}  // namespace velmora
