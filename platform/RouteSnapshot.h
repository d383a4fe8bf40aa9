#pragma once
// The kernel's network interfaces, their addresses and its routes, as one
// rtnetlink dump of each gives them: what a path monitor decides from.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct RouteSnapshot {
  struct Link {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_UP, IFF_RUNNING, IFF_LOOPBACK, ...
  };
  struct Address {
    int index = 0;   // the interface
    int family = 0;  // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};
    int prefixLength = 0;
    int scope = 0;  // RT_SCOPE_UNIVERSE, RT_SCOPE_LINK, RT_SCOPE_HOST
  };
  struct Route {
    int family = 0;
    int destinationLength = 0;    // 0 for a default route
    uint32_t table = 0;           // RT_TABLE_MAIN, ...
    int type = 0;                 // RTN_UNICAST, RTN_BLACKHOLE, ...
    uint32_t priority = 0;        // the metric
    std::vector<int> interfaces;  // each next hop's interface
  };

  std::vector<Link> links;
  std::vector<Address> addresses;
  std::vector<Route> routes;

  const Link* link(int index) const;
};

// One dump each of links, addresses and routes (IPv4 and IPv6). None, with the
// reason in `error`, when the kernel cannot be asked.
std::optional<RouteSnapshot> dumpRouteSnapshot(std::string* error = nullptr);

}  // namespace velmora
