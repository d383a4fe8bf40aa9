#pragma once
// The way a connection's traffic leaves this host, as far as it can be seen locally:
// whether there is one, and the interface and local address it leaves from.
#include <optional>
#include <string>

#include "platform/NetworkEndpoint.h"

namespace velmora {

struct NetworkPath {
  enum class Status { satisfied, unsatisfied };

  Status status = Status::unsatisfied;
  std::string interfaceName;             // "eth0", "lo"; empty when not known
  std::optional<NetworkEndpoint> local;  // the connection's own address

  // The path of a connected socket whose local address is `local`.
  static NetworkPath of(const NetworkEndpoint& local);

  // "satisfied, interface: eth0, local: 192.0.2.1:40312"; parts not known are left out.
  std::string toString() const;
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// The name of the interface that holds the address literal `host`; empty when none
// does (or the literal does not parse).
std::string interfaceHolding(const std::string& host);

}  // namespace velmora
