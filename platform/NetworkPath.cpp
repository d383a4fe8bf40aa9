/*
 * Describes the path of a connected socket by finding which of the host's current interfaces holds
 * its local address, and leaves the name empty while still satisfied when none is found.
 */
#include "platform/NetworkPath.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

namespace velmora {

NetworkPath NetworkPath::of(const NetworkEndpoint& local) {
  return {Status::satisfied, interfaceHolding(local.host), local};
}

std::string NetworkPath::toString() const {
  std::string text = status == Status::satisfied ? "satisfied" : "unsatisfied";
  if (!interfaceName.empty()) text += ", interface: " + interfaceName;
  if (local) text += ", local: " + local->toString();
  return text;
}

std::string interfaceHolding(const std::string& host) {
  // A scoped link-local literal names its interface itself.
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    return host.substr(percent + 1);
  }
  in_addr v4{};
  in6_addr v6{};
  // IPv4 is tried first and IPv6 only when that fails, so isV4 tells which of v4 and v6 holds the
  // parsed address for the loop below.
  const bool isV4 = ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
  if (!isV4 && ::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return {};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  for (const ifaddrs* a = list; a && name.empty(); a = a->ifa_next) {
    // An interface can be listed without an address, and its pointer is then null.
    if (!a->ifa_addr) continue;
    if (isV4 && a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      if (in->sin_addr.s_addr == v4.s_addr) name = a->ifa_name;
    } else if (!isV4 && a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      if (std::memcmp(&in6->sin6_addr, &v6, sizeof v6) == 0) name = a->ifa_name;
    }
  }
  ::freeifaddrs(list);
  return name;
}

}  // namespace velmora
