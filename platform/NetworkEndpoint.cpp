/*
 * Formats host and port, bracketing a host that contains a colon unless already bracketed.
 */
#include "platform/NetworkEndpoint.h"

namespace velmora {

std::string NetworkEndpoint::toString() const {
  const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace velmora
