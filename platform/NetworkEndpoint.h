#pragma once
// A host and port: where a connection dials, where a listener binds, who a peer is.
#include <cstdint>
#include <string>

namespace velmora {

struct NetworkEndpoint {
  // An IPv4 or IPv6 literal, or a name that a dial-out resolves.
  std::string host;
  std::uint16_t port = 0;

  // "127.0.0.1:1082", "[::1]:53", "example.net:80".
  std::string toString() const;
  friend bool operator==(const NetworkEndpoint&, const NetworkEndpoint&) = default;
};

}  // namespace velmora
