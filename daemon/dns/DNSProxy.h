#pragma once
// The daemon's resolver on 127.0.0.1: a UDP listener on port 53, or 15353 when 53
// is taken, that answers filtered query types empty at once, repeats answers from
// a 60-second cache and forwards everything else over DNS-over-HTTPS. It never
// answers with an error of its own: when the upstream fails, the client gets no
// reply.
//
// Owned by one capture session. Its state lives on its dedicated queue
// "velmora.dns-proxy" (dedicated: the tunnel queue reads the bound port, and that
// read must never wait behind a shared pool); upstream requests run on the DoH
// client's own thread and hop back to the queue with their outcome.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora {

class Clock;
class SerialQueue;

class DNSProxy {
 public:
  // The upstream resolver. The URL's host is an address literal, so the name the
  // certificate must be valid for is a setting of its own.
  struct Settings {
    std::string dohURL = "https://9.9.9.9/dns-query";
    std::string dohCertHost = "dns.quad9.net";
    std::string caBundle;  // PEM file of trusted CAs; empty: the system's bundle
    std::chrono::milliseconds upstreamTimeout{std::chrono::seconds(10)};
    // Requests in flight to the upstream at most; a query past it is dropped (the
    // client asks again, as after any unanswered query), so an upstream that does not
    // answer cannot make the proxy hold every query of a flood.
    size_t maxInFlight = 256;
  };

  // Gets each log text without its tag; the owner passes one that writes
  // "[dns] " and the text to the daemon log. Called on the proxy's queue.
  using Logger = std::function<void(const std::string&)>;

  // A client's address as recvfrom gave it.
  struct Peer {
    sockaddr_storage storage{};
    socklen_t length = 0;
  };

  static constexpr uint16_t preferredPort = 53;
  static constexpr uint16_t alternatePort = 15353;

  // `clock` replaces the steady clock for the cache's expiry (tests).
  DNSProxy(Settings settings, Logger logger, std::shared_ptr<Clock> clock = nullptr);
  // Stops listening and cancels upstream requests; waits for that on the queue
  // unless called from one of the proxy's own callbacks.
  ~DNSProxy();
  DNSProxy(const DNSProxy&) = delete;
  DNSProxy& operator=(const DNSProxy&) = delete;

  // Replaces the query types answered empty; the owner sets them before start().
  void setFilteredTypes(std::set<uint16_t> types);

  // Starts listening; calls exactly one of the callbacks, once, on the proxy's
  // queue. While already listening it only calls onReady.
  void start(std::function<void()> onReady, std::function<void(const std::string&)> onFailure);

  // Stops listening and cancels upstream requests (their clients get no reply);
  // asynchronous. The cache stays.
  void stop();

  // The port in use while listening. Lock-free: safe from any queue.
  std::optional<uint16_t> boundPort() const;

  // A non-blocking UDP socket bound to host:port, or the reason it cannot be had.
  // SO_REUSEADDR is left off: on Linux it would let two resolvers share the port.
  static Result<UniqueFd, std::string> bindUDP(const std::string& host, uint16_t port);

 private:
  struct Core;
  std::shared_ptr<SerialQueue> queue_;
  std::shared_ptr<Core> core_;
};

}  // namespace velmora
