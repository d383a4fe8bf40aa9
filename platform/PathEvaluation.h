#pragma once
// What the two path monitors make of one snapshot of the kernel's tables. No I/O
// of its own: the Wi-Fi rules get the wireless test and NetworkManager's verdict
// as functions.
#include <functional>
#include <optional>
#include <string>

#include "platform/PathMonitor.h"
#include "platform/RouteSnapshot.h"

namespace velmora {

// Whether traffic can leave over the interface: up and running, not loopback. A
// link without carrier (a cable out, a veth whose peer is down) keeps its routes,
// marked "linkdown", but nothing leaves over it.
bool isUsableInterface(const RouteSnapshot::Link& link);

// Why no default route leaves over a usable interface that `counts` admits:
// noInterface when there is no such interface, interfaceDown when none is usable,
// else noDefaultRoute.
MonitoredPath::UnsatisfiedReason missingPathReason(
    const RouteSnapshot& snapshot, const std::function<bool(const RouteSnapshot::Link&)>& counts);

// The capture daemon's own tunnel: named "utun" followed by a number, or holding
// the tunnel's address 10.255.0.1. Its routes never make a path of its own.
bool isCaptureTunnel(const RouteSnapshot& snapshot, const RouteSnapshot::Link& link);

// Satisfied by a default route of the main table over an interface that is up
// and running, not loopback and not the capture tunnel.
MonitoredPath evaluateAllInterfacesPath(const RouteSnapshot& snapshot);

// Satisfied by a wireless interface that is up and running with an IPv4 address
// or a global IPv6 address. Expensive: `metered` says so, or, where it has no
// verdict, an IPv4 address in 172.20.10.0/28 (a phone hotspot's address plan).
MonitoredPath evaluateWiFiPath(
    const RouteSnapshot& snapshot, const std::function<bool(const std::string&)>& isWireless,
    const std::function<std::optional<bool>(const std::string&)>& metered);

}  // namespace velmora
