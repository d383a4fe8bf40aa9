#pragma once
// Socket helpers shared by the platform's connections and listeners.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/NetworkEndpoint.h"
#include "platform/NetworkParameters.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora {

class SerialQueue;

namespace net {

// A socket address of either family.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  NetworkEndpoint toEndpoint() const;
  // The address bytes and port, for use as a map key.
  std::string key() const;
};

// errno of the last failed call as an error code.
std::error_code lastError();

// An IPv4 or IPv6 literal (brackets allowed) and a port; nothing for names.
std::optional<SocketAddress> parseAddress(const std::string& host, std::uint16_t port);

// Where a listener binds: the required endpoint, or the any-address of the family.
std::optional<SocketAddress> listenAddress(const NetworkParameters& parameters, bool preferIPv6);

// A socket of `type` bound where a listener of `parameters` listens (the required
// endpoint, else every address: IPv6 with IPv4 mapped, or IPv4 alone on a host
// without IPv6); `boundPort` is the port it got.
Result<UniqueFd, std::error_code> openBoundSocket(int type, const NetworkParameters& parameters,
                                                  std::uint16_t& boundPort);

// A non-blocking, close-on-exec socket with reuse, interface, no-delay and the
// required local endpoint of `parameters` applied.
Result<UniqueFd, std::error_code> openSocket(int family, int type,
                                             const NetworkParameters& parameters);

std::optional<NetworkEndpoint> peerEndpoint(int fd);
std::optional<NetworkEndpoint> localEndpoint(int fd);

// Resolves `remote` to its addresses (literals without a lookup); the handler runs
// later on `queue`.
void resolve(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint& remote,
             IPVersion version, bool datagram,
             std::function<void(std::error_code, std::vector<SocketAddress>)> handler);

// True for failures of the far side or the path (refused, unreachable, not found),
// after which a dial-out waits and tries again.
bool isRetryableConnectError(const std::error_code& error);

}  // namespace net
}  // namespace velmora
