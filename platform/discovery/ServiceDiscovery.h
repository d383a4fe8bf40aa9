#pragma once
// Service discovery on the local links: browsing for a service type, resolving one
// instance on one interface, advertising a service. The Linux backing is Avahi
// (AvahiServiceDiscovery); tests use a fake.
//
// Queues: browser and advertisement handlers run on the main queue given to the
// implementation; a resolve completion may run on any thread (callers hop to their
// own queue). Public calls may be made from any thread except a handler of the
// implementation's own (Avahi's poll thread).
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "platform/NetworkEndpoint.h"
#include "platform/NetworkParameters.h"
#include "platform/Result.h"

namespace velmora {

// One service instance: "Velmora" of type "_velmoramux._tcp" in "local".
struct ServiceName {
  std::string name;
  std::string type;
  std::string domain;

  // "Velmora._velmoramux._tcp.local."
  std::string toString() const;
  friend auto operator<=>(const ServiceName&, const ServiceName&) = default;
};

// The kind of a network interface, as the kernel reports it.
enum class InterfaceType { wifi, wiredEthernet, loopback, other };
const char* toString(InterfaceType type);
// Read from /sys/class/net/NAME: wireless (or phy80211) = wifi, ARPHRD_ETHER =
// wiredEthernet, ARPHRD_LOOPBACK = loopback, anything else (or unknown) = other.
InterfaceType interfaceTypeOf(const std::string& name);

struct DiscoveredInterface {
  std::string name;  // "awdl0"
  InterfaceType type = InterfaceType::other;
  friend auto operator<=>(const DiscoveredInterface&, const DiscoveredInterface&) = default;
};

// A service seen on at least one interface (by any IP protocol).
struct BrowseResult {
  ServiceName service;
  std::vector<DiscoveredInterface> interfaces;  // by name, each once

  // The service's text form, then "{" + the interfaces as "name:type", sorted and
  // joined by "," + "}".
  std::string description() const;
  friend bool operator==(const BrowseResult&, const BrowseResult&) = default;
};

struct DiscoveryState {
  // waiting: the discovery service is not reachable (yet); the browser or the
  // advertisement comes up by itself once it is.
  enum class Kind { setup, waiting, ready, failed, cancelled };
  Kind kind = Kind::setup;
  std::string error;  // waiting and failed only

  // "ready", "waiting(avahi-daemon is not running)", "failed(...)".
  std::string toString() const;
  friend bool operator==(const DiscoveryState&, const DiscoveryState&) = default;
};

// Ends when cancelled or destroyed; no handler runs after cancel() returns on the
// main queue (handlers already queued check the cancellation).
class DiscoveryHandle {
 public:
  virtual ~DiscoveryHandle() = default;
  virtual void cancel() = 0;
};

class ServiceDiscovery {
 public:
  using StateHandler = std::function<void(const DiscoveryState&)>;
  // The whole current result set, after every change.
  using ResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;
  using ResolveCompletion = std::function<void(Result<NetworkEndpoint, std::error_code>)>;
  // The name under which an advertisement is registered, after a collision renamed it.
  using RenameHandler = std::function<void(const std::string& newName)>;

  virtual ~ServiceDiscovery() = default;

  // Browses `type` in `domain` (empty: the default domain).
  virtual std::shared_ptr<DiscoveryHandle> browse(const std::string& type,
                                                  const std::string& domain, StateHandler onState,
                                                  ResultsHandler onResults) = 0;
  // Looks the instance up on `interfaceName` now: its address (an IPv6 link-local
  // one with "%interface") and port. Fails with an error when it cannot be found.
  virtual void resolve(const ServiceName& service, const std::string& interfaceName,
                       IPVersion version, ResolveCompletion completion) = 0;
  // Advertises `service` (empty domain: the default one) at `port` on each of
  // `interfaceNames` (which must not be empty). A name taken by another host is
  // replaced by the next alternative name, reported to onRename.
  virtual std::shared_ptr<DiscoveryHandle> advertise(const ServiceName& service, std::uint16_t port,
                                                     std::vector<std::string> interfaceNames,
                                                     StateHandler onState,
                                                     RenameHandler onRename) = 0;
};

}  // namespace velmora
