/*
 * Turns names, literals and listening parameters into raw socket addresses, and opens the
 * descriptors that use them. A listening socket comes from openBoundSocket, which picks an
 * address, opens a socket with its options, binds it and reads back the port. A dial-out calls
 * resolve first and gets its addresses in a later run of its queue. Failed system calls travel as
 * errno values in the system category, and the retry decision at the end sorts on that category.
 * Nothing here keeps state between calls.
 */
#include "platform/SocketSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/SerialQueue.h"

namespace velmora::net {

// Call it straight after the failing call, since a later library call may overwrite errno. The
// system category matters too: isRetryableConnectError treats other categories as retryable.
std::error_code lastError() {
  return {errno, std::system_category()};
}

NetworkEndpoint SocketAddress::toEndpoint() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return {text, ntohs(in->sin_port)};
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    // An IPv4 peer of a dual-stack socket reads as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      // A link-local address names a host only together with its link.
      char name[IF_NAMESIZE] = {};
      // The suffix is the interface name, such as %eth0, which is the form parseAddress reads
      // back. If the index no longer has a name, the address is returned without a suffix.
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && in6->sin6_scope_id != 0 &&
          if_indextoname(in6->sin6_scope_id, name)) {
        return {std::string(text) + "%" + name, ntohs(in6->sin6_port)};
      }
    }
    return {text, ntohs(in6->sin6_port)};
  }
  return {};
}

// Only the first `length` bytes count, zero bytes included: 16 for IPv4 and 28 for IPv6 on Linux.
// For IPv6 they also hold the scope id, so one link-local address seen on two links gives two
// keys.
std::string SocketAddress::key() const {
  return std::string(reinterpret_cast<const char*>(&storage), length);
}

// Brackets come off first, so [::1] is read as ::1. IPv4 is tried before IPv6, and both views
// write into the same zeroed storage; `length` tells later users which of the two was filled in.
std::optional<SocketAddress> parseAddress(const std::string& host, std::uint16_t port) {
  std::string literal = host;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  SocketAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (inet_pton(AF_INET, literal.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  std::string scope;
  if (const auto percent = literal.find('%'); percent != std::string::npos) {
    scope = literal.substr(percent + 1);
    literal.resize(percent);
  }
  if (inet_pton(AF_INET6, literal.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (!scope.empty()) {
      // Zero means that no interface has this name. The whole literal is then refused rather than
      // used without its link.
      in6->sin6_scope_id = if_nametoindex(scope.c_str());
      if (in6->sin6_scope_id == 0) return std::nullopt;
    }
    a.length = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// A required host decides the family by itself, so `ipVersion` and `preferIPv6` matter only for
// the any-address. A required endpoint with an empty host still contributes its port, and without
// one port 0 lets the kernel choose.
std::optional<SocketAddress> listenAddress(const NetworkParameters& parameters, bool preferIPv6) {
  const std::uint16_t port =
      parameters.requiredLocalEndpoint ? parameters.requiredLocalEndpoint->port : 0;
  if (parameters.requiredLocalEndpoint && !parameters.requiredLocalEndpoint->host.empty()) {
    return parseAddress(parameters.requiredLocalEndpoint->host, port);
  }
  const bool v6 = parameters.ipVersion == IPVersion::v6 ||
                  (parameters.ipVersion == IPVersion::any && preferIPv6);
  return parseAddress(v6 ? "::" : "0.0.0.0", port);
}

// The reuse and IPv6-only options have to be in place before a bind, so they are set here, ahead
// of the caller's bind. On an early return the error is taken from errno first; only then does
// `fd` close the descriptor.
Result<UniqueFd, std::error_code> openSocket(int family, int type,
                                             const NetworkParameters& parameters) {
  UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(lastError());
  const int one = 1;
  if (parameters.allowLocalEndpointReuse &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail(lastError());
  }
  if (family == AF_INET6) {
    // Any-address IPv6 sockets also take IPv4 unless the parameters ask for IPv6 only.
    const int v6only = parameters.ipVersion == IPVersion::v6 ? 1 : 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (!parameters.requiredInterface.empty() &&
      ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, parameters.requiredInterface.c_str(),
                   static_cast<socklen_t>(parameters.requiredInterface.size())) != 0) {
    return fail(lastError());
  }
  if (type == SOCK_STREAM && parameters.noDelay &&
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail(lastError());
  }
  return fd;
}

Result<UniqueFd, std::error_code> openBoundSocket(int type, const NetworkParameters& parameters,
                                                  std::uint16_t& boundPort) {
  const bool anyHost =
      !parameters.requiredLocalEndpoint || parameters.requiredLocalEndpoint->host.empty();
  auto address = listenAddress(parameters, anyHost);
  if (!address) return fail(std::make_error_code(std::errc::invalid_argument));
  auto fd = openSocket(address->family(), type, parameters);
  // The second try covers a failed socket creation only, and only when neither a host nor an IP
  // version was demanded.
  if (!fd && anyHost && address->family() == AF_INET6 && parameters.ipVersion == IPVersion::any) {
    address = listenAddress(parameters, false);
    fd = openSocket(address->family(), type, parameters);
  }
  if (!fd) return fd;
  if (::bind(fd->get(), address->get(), address->length) != 0) return fail(lastError());
  // With port 0 the kernel picks the port during bind, and getsockname is the way to learn it.
  // `boundPort` is written on success only.
  const auto local = localEndpoint(fd->get());
  if (!local) return fail(lastError());
  boundPort = local->port;
  return fd;
}

namespace {

std::optional<NetworkEndpoint> endpointOf(int fd, bool peer) {
  SocketAddress a;
  // The length goes in as the room available and comes out as the size of the address. Left at 0,
  // it would make the kernel store no address bytes.
  a.length = sizeof a.storage;
  const int rc =
      peer ? ::getpeername(fd, a.get(), &a.length) : ::getsockname(fd, a.get(), &a.length);
  if (rc != 0) return std::nullopt;
  return a.toEndpoint();
}

template <class Protocol>
void resolveWith(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint& remote,
                 IPVersion version,
                 std::function<void(std::error_code, std::vector<SocketAddress>)> handler) {
  using Resolver = typename Protocol::resolver;
  // The completion handler holds the resolver, since destroying it would cancel the lookup still
  // under way.
  auto resolver = std::make_shared<Resolver>(queue->executor());
  auto done = [queue, resolver, handler = std::move(handler)](
                  const std::error_code& ec, typename Resolver::results_type results) {
    std::vector<SocketAddress> addresses;
    for (const auto& entry : results) {
      SocketAddress a;
      const auto endpoint = entry.endpoint();
      std::memcpy(&a.storage, endpoint.data(), endpoint.size());
      a.length = static_cast<socklen_t>(endpoint.size());
      addresses.push_back(a);
    }
    std::error_code error = ec;
    // Success with an empty list becomes an error, so a handler that gets no error can rely on at
    // least one address.
    if (!error && addresses.empty()) error = asio::error::host_not_found;
    queue->async([handler, error, addresses = std::move(addresses)] { handler(error, addresses); });
  };
  const auto service = std::to_string(remote.port);
  const auto flags = Resolver::numeric_service;
  switch (version) {
    case IPVersion::v4:
      resolver->async_resolve(Protocol::v4(), remote.host, service, flags, std::move(done));
      break;
    case IPVersion::v6:
      resolver->async_resolve(Protocol::v6(), remote.host, service, flags, std::move(done));
      break;
    case IPVersion::any:
      resolver->async_resolve(remote.host, service, flags, std::move(done));
      break;
  }
}

}  // namespace

std::optional<NetworkEndpoint> peerEndpoint(int fd) {
  return endpointOf(fd, true);
}

std::optional<NetworkEndpoint> localEndpoint(int fd) {
  return endpointOf(fd, false);
}

void resolve(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint& remote,
             IPVersion version, bool datagram,
             std::function<void(std::error_code, std::vector<SocketAddress>)> handler) {
  // A literal bypasses the lookup and with it `version`. Its handler is queued all the same, so
  // both paths report in the same way.
  if (auto literal = parseAddress(remote.host, remote.port)) {
    queue->async([handler = std::move(handler), a = *literal] { handler({}, {a}); });
    return;
  }
  if (datagram) {
    resolveWith<asio::ip::udp>(queue, remote, version, std::move(handler));
  } else {
    resolveWith<asio::ip::tcp>(queue, remote, version, std::move(handler));
  }
}

// Expects a real failure, as a code of value 0 would also count as retryable. The listed values
// stem from the local arguments, protocol support or descriptors; ECONNREFUSED, for example,
// reaches the default and is retried.
bool isRetryableConnectError(const std::error_code& error) {
  if (error.category() != std::system_category()) return true;  // name resolution
  switch (error.value()) {
    case EINVAL:
    case EAFNOSUPPORT:
    case EPROTONOSUPPORT:
    case EBADF:
    case ENOTSOCK:
    case EMFILE:
    case ENFILE:
      return false;
    default:
      return true;
  }
}

}  // namespace velmora::net
