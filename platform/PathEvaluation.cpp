/*
 * Turns a snapshot of links, addresses and routes into one satisfied or unsatisfied path. The
 * all-interfaces rule starts from default routes and looks up their links; the Wi-Fi rule starts
 * from links and looks for an address. Both build their result through the same two helpers, keep
 * nothing between calls, and return a path holding its own copy of the interface name.
 */
#include "platform/PathEvaluation.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace velmora {
namespace {

using Reason = MonitoredPath::UnsatisfiedReason;

MonitoredPath unsatisfied(Reason reason) {
  MonitoredPath path;
  path.status = MonitoredPath::Status::unsatisfied;
  path.unsatisfiedReason = reason;
  return path;
}

MonitoredPath satisfied(std::string interfaceName, bool expensive) {
  MonitoredPath path;
  path.status = MonitoredPath::Status::satisfied;
  path.unsatisfiedReason = Reason::none;
  path.isExpensive = expensive;
  path.interfaceName = std::move(interfaceName);
  return path;
}

bool isIPv4In(const RouteSnapshot::Address& a, uint32_t network, int prefixLength) {
  if (a.family != AF_INET) return false;
  const uint32_t value = uint32_t{a.bytes[0]} << 24 | uint32_t{a.bytes[1]} << 16 |
                         uint32_t{a.bytes[2]} << 8 | uint32_t{a.bytes[3]};
  const uint32_t mask = prefixLength == 0 ? 0 : ~uint32_t{0} << (32 - prefixLength);
  return (value & mask) == (network & mask);
}

// IPv4 counts whatever its scope; an interface with just a link-local IPv6 address does not.
bool isUsableAddress(const RouteSnapshot::Address& a) {
  if (a.family == AF_INET) return true;
  return a.family == AF_INET6 && a.scope == RT_SCOPE_UNIVERSE;
}

}  // namespace

bool isUsableInterface(const RouteSnapshot::Link& link) {
  return !(link.flags & IFF_LOOPBACK) && (link.flags & IFF_UP) && (link.flags & IFF_RUNNING);
}

// Looks at links alone, so noDefaultRoute is true only if the caller has already searched the
// routes in vain.
MonitoredPath::UnsatisfiedReason missingPathReason(
    const RouteSnapshot& snapshot, const std::function<bool(const RouteSnapshot::Link&)>& counts) {
  bool anyInterface = false, anyUsable = false;
  for (const auto& link : snapshot.links) {
    if ((link.flags & IFF_LOOPBACK) || !counts(link)) continue;
    anyInterface = true;
    anyUsable = anyUsable || isUsableInterface(link);
  }
  if (!anyInterface) return Reason::noInterface;
  if (!anyUsable) return Reason::interfaceDown;
  return Reason::noDefaultRoute;
}

bool isCaptureTunnel(const RouteSnapshot& snapshot, const RouteSnapshot::Link& link) {
  // "utun3" matches by name; "utun" and "utun3a" do not, and need the address test below.
  if (link.name.size() > 4 && link.name.starts_with("utun") &&
      std::all_of(link.name.begin() + 4, link.name.end(),
                  [](unsigned char c) { return std::isdigit(c); })) {
    return true;
  }
  constexpr uint32_t tunnelAddress = 10u << 24 | 255u << 16 | 1u;
  return std::any_of(snapshot.addresses.begin(), snapshot.addresses.end(), [&](const auto& a) {
    return a.index == link.index && isIPv4In(a, tunnelAddress, 32);
  });
}

MonitoredPath evaluateAllInterfacesPath(const RouteSnapshot& snapshot) {
  const auto counts = [&](const RouteSnapshot::Link& link) {
    return !isCaptureTunnel(snapshot, link);
  };
  const RouteSnapshot::Link* best = nullptr;
  uint32_t bestPriority = 0;
  for (const auto& route : snapshot.routes) {
    // Split defaults such as 0/1 and 128/1 have length 1 and drop out here, as do blackhole
    // routes.
    if (route.destinationLength != 0 || route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST)
      continue;
    for (const int index : route.interfaces) {
      const auto* link = snapshot.link(index);
      if (!link || !isUsableInterface(*link) || !counts(*link)) continue;
      // The lowest metric wins across IPv4 and IPv6: 100 beats 600, and a tie keeps the earlier
      // route. The null test admits the first candidate, which could never be below the initial 0.
      if (!best || route.priority < bestPriority) {
        best = link;
        bestPriority = route.priority;
      }
    }
  }
  if (!best) return unsatisfied(missingPathReason(snapshot, counts));
  return satisfied(best->name, false);
}

MonitoredPath evaluateWiFiPath(
    const RouteSnapshot& snapshot, const std::function<bool(const std::string&)>& isWireless,
    const std::function<std::optional<bool>(const std::string&)>& metered) {
  bool anyInterface = false, anyUp = false;
  const RouteSnapshot::Link* chosen = nullptr;
  for (const auto& link : snapshot.links) {
    if ((link.flags & IFF_LOOPBACK) || !isWireless(link.name)) continue;
    anyInterface = true;
    if (!isUsableInterface(link)) continue;
    anyUp = true;
    const bool addressed =
        std::any_of(snapshot.addresses.begin(), snapshot.addresses.end(),
                    [&](const auto& a) { return a.index == link.index && isUsableAddress(a); });
    // The lowest index wins, so the choice does not depend on dump order.
    if (addressed && (!chosen || link.index < chosen->index)) chosen = &link;
  }
  if (!anyInterface) return unsatisfied(Reason::noInterface);
  if (!anyUp) return unsatisfied(Reason::interfaceDown);
  if (!chosen) return unsatisfied(Reason::noAddress);

  std::optional<bool> expensive = metered ? metered(chosen->name) : std::nullopt;
  if (!expensive) {
    constexpr uint32_t hotspotNetwork = 172u << 24 | 20u << 16 | 10u << 8;
    expensive = std::any_of(
        snapshot.addresses.begin(), snapshot.addresses.end(),
        [&](const auto& a) { return a.index == chosen->index && isIPv4In(a, hotspotNetwork, 28); });
  }
  return satisfied(chosen->name, *expensive);
}

}  // namespace velmora
