#pragma once
// How a Connection dials or a Listener binds.
#include <chrono>
#include <optional>
#include <string>

#include "platform/NetworkEndpoint.h"

namespace velmora {

enum class TransportProtocol { tcp, udp };
enum class IPVersion { any, v4, v6 };

struct NetworkParameters {
  TransportProtocol transport = TransportProtocol::tcp;
  // TCP_NODELAY on the connection (on every accepted connection of a listener).
  bool noDelay = false;
  // SO_REUSEADDR before bind.
  bool allowLocalEndpointReuse = false;
  // Bind here before dialling or listening; port 0 = any port, empty host = any address.
  std::optional<NetworkEndpoint> requiredLocalEndpoint;
  // SO_BINDTODEVICE; empty = any interface.
  std::string requiredInterface;
  // Restricts name resolution and sockets to one address family.
  IPVersion ipVersion = IPVersion::any;
  // Pause between dial-out attempts while the connection is waiting.
  std::chrono::milliseconds retryInterval{1000};

  static NetworkParameters tcp() { return {}; }
  static NetworkParameters udp() {
    NetworkParameters p;
    p.transport = TransportProtocol::udp;
    return p;
  }
};

}  // namespace velmora
