#include "daemon/dns/DNSProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include <asio/posix/stream_descriptor.hpp>

#include "daemon/dns/DNSAnswerCache.h"
#include "daemon/dns/DNSMessage.h"
#include "daemon/dns/DNSQueryPlan.h"
#include "daemon/dns/DoHClient.h"
#include "daemon/dns/DoHEndpoint.h"
#include "platform/SerialQueue.h"

namespace velmora {

namespace {

std::string errnoText(int error) {
  return std::generic_category().message(error);
}

constexpr size_t receiveBufferBytes = 4096;
// A burst at least this large is followed by a trim of the heap once it is over.
constexpr size_t trimAfterInFlight = 64;

}  // namespace

// Everything here but `boundPort` is touched on `queue` only. Upstream completions
// hold the core weakly and hop to the queue; the core is stopped there before its
// owner lets it go.
struct DNSProxy::Core : std::enable_shared_from_this<Core> {
  Core(Settings s, Logger l, std::shared_ptr<SerialQueue> q)
      : settings(std::move(s)),
        endpoint(DoHEndpoint::make(settings.dohURL, settings.dohCertHost)),
        logger(std::move(l)),
        queue(std::move(q)) {}

  const Settings settings;
  const std::optional<DoHEndpoint> endpoint;  // none: the URL setting is unusable
  const Logger logger;
  const std::shared_ptr<SerialQueue> queue;

  std::atomic<int32_t> boundPort{-1};
  std::optional<asio::posix::stream_descriptor> socket;
  uint64_t socketGeneration = 0;  // tells a wait of an earlier socket from the current one
  int64_t seq = 0;
  std::set<uint16_t> filteredTypes;
  DNSAnswerCache cache;
  std::unique_ptr<DoHClient> upstream;  // from the first forwarded query until stop
  uint64_t upstreamGeneration = 0;      // tells completions of an earlier client apart
  size_t inFlight = 0;                  // requests of the current client not yet completed
  size_t burstPeak = 0;                 // the most in flight since the last idle moment
  bool capLogged = false;               // once per episode of a full cap

  void log(const std::string& text) const {
    if (logger) logger(text);
  }
  int fd() { return socket ? socket->native_handle() : -1; }

  void start(const std::function<void()>& onReady,
             const std::function<void(const std::string&)>& onFailure);
  void stop();
  void waitReadable();
  void drainSocket();
  void handleQuery(std::string_view query, const Peer& peer);
  void forwardOverHTTPS(std::string_view query, std::string tag, std::optional<std::string> key,
                        const Peer& peer);
  void handleDoHResponse(DoHClient::Outcome outcome, const std::string& tag,
                         const std::optional<std::string>& key, uint16_t queryID, const Peer& peer);
  void sendReply(std::string_view bytes, const Peer& peer);
  void giveBackBurstMemory();
};

void DNSProxy::Core::start(const std::function<void()>& onReady,
                           const std::function<void(const std::string&)>& onFailure) {
  if (socket) {
    if (onReady) onReady();
    return;
  }
  uint16_t port = preferredPort;
  std::string firstError;
  auto bound = bindUDP("127.0.0.1", preferredPort);
  if (!bound) {
    firstError = bound.error();
    port = alternatePort;
    bound = bindUDP("127.0.0.1", alternatePort);
    if (!bound) {
      if (onFailure)
        onFailure("DNS listener: cannot bind 127.0.0.1:" + std::to_string(preferredPort) +
                  " or :" + std::to_string(alternatePort) + " (" + bound.error() + ")");
      return;
    }
  }
  socket.emplace(queue->executor(), bound.value().release());
  ++socketGeneration;
  boundPort = port;
  waitReadable();
  if (port == preferredPort) {
    log("DNS proxy ready on 127.0.0.1:" + std::to_string(preferredPort));
  } else {
    log("WARN: 127.0.0.1:" + std::to_string(preferredPort) + " is held by another local resolver " +
        "(" + firstError + "); DNS proxy ready on " + "127.0.0.1" + ":" +
        std::to_string(alternatePort) + " " +
        "— system resolver will be told ServerPort=" + std::to_string(alternatePort));
  }
  if (onReady) onReady();
}

void DNSProxy::Core::stop() {
  if (socket) {
    std::error_code ignored;
    socket->close(ignored);
    socket.reset();
  }
  boundPort = -1;
  upstream.reset();
  ++upstreamGeneration;
  inFlight = 0;
  giveBackBurstMemory();
}

void DNSProxy::Core::giveBackBurstMemory() {
  // A burst's transfers are freed by now; hand their pages back instead of keeping the
  // peak for the rest of the session.
  if (burstPeak >= trimAfterInFlight) ::malloc_trim(0);
  burstPeak = 0;
}

void DNSProxy::Core::waitReadable() {
  socket->async_wait(asio::posix::descriptor_base::wait_read,
                     [weak = weak_from_this(), generation = socketGeneration](std::error_code ec) {
                       if (ec) return;  // closed by stop
                       const auto self = weak.lock();
                       if (!self || !self->socket || self->socketGeneration != generation) return;
                       self->drainSocket();
                       if (self->socket) self->waitReadable();
                     });
}

void DNSProxy::Core::drainSocket() {
  char buffer[receiveBufferBytes];
  while (fd() >= 0) {
    Peer peer;
    peer.length = sizeof peer.storage;
    const ssize_t n = ::recvfrom(fd(), buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&peer.storage), &peer.length);
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK) log("ERROR: recvfrom: " + errnoText(error));
      return;
    }
    if (n == 0) continue;
    handleQuery(std::string_view(buffer, static_cast<size_t>(n)), peer);
  }
}

void DNSProxy::Core::handleQuery(std::string_view query, const Peer& peer) {
  if (query.size() < dns::headerBytes) return;
  ++seq;
  dns::QueryPlan plan = dns::planQuery(query, seq, filteredTypes, cache, queue->now());
  if (auto* reply = std::get_if<dns::ReplyNow>(&plan)) {
    sendReply(reply->bytes, peer);
    return;
  }
  auto& forward = std::get<dns::ForwardQuery>(plan);
  forwardOverHTTPS(query, std::move(forward.tag), std::move(forward.cacheKey), peer);
}

void DNSProxy::Core::forwardOverHTTPS(std::string_view query, std::string tag,
                                      std::optional<std::string> key, const Peer& peer) {
  if (!endpoint) return;  // an unusable URL setting drops the query
  if (inFlight >= settings.maxInFlight) {
    if (!capLogged) {
      log("WARN: " + std::to_string(inFlight) +
          " queries wait for the upstream; further misses are dropped until it answers");
      capLogged = true;
    }
    return;
  }
  if (!upstream) {
    upstream = std::make_unique<DoHClient>(DoHClient::Options{
        *endpoint, settings.caBundle, settings.upstreamTimeout, /*maxConnections=*/32});
  }
  const auto queryID = static_cast<uint16_t>((static_cast<unsigned char>(query[0]) << 8) |
                                             static_cast<unsigned char>(query[1]));
  ++inFlight;
  burstPeak = std::max(burstPeak, inFlight);
  upstream->post(
      std::string(query),
      [weak = weak_from_this(), queue = queue, tag = std::move(tag), key = std::move(key), queryID,
       peer, generation = upstreamGeneration](DoHClient::Outcome outcome) mutable {
        queue->async([weak, tag = std::move(tag), key = std::move(key), queryID, peer, generation,
                      outcome = std::move(outcome)]() mutable {
          const auto self = weak.lock();
          if (!self || generation != self->upstreamGeneration) return;
          if (--self->inFlight == 0) self->giveBackBurstMemory();
          // The episode of a full cap ends once half of it has drained.
          if (self->inFlight <= self->settings.maxInFlight / 2) self->capLogged = false;
          self->handleDoHResponse(std::move(outcome), tag, key, queryID, peer);
        });
      });
}

void DNSProxy::Core::handleDoHResponse(DoHClient::Outcome outcome, const std::string& tag,
                                       const std::optional<std::string>& key, uint16_t queryID,
                                       const Peer& peer) {
  if (const auto* error = std::get_if<DoHClient::TransportError>(&outcome)) {
    if (error->certificateRejected)
      log("ERROR: DoH server cert failed validation against " + settings.dohCertHost);
    log("STEP2 ✗ DoH failed " + tag + ": " + error->description);
    return;
  }
  auto& reply = std::get<DoHClient::HttpReply>(outcome);
  if (reply.status != 200 || reply.body.empty()) {
    log("STEP2 ✗ DoH bad response " + tag + ": status=" + std::to_string(reply.status) +
        " bytes=" + std::to_string(reply.body.size()));
    return;
  }
  // Only a whole header that answers this very query may be repeated to others.
  const std::string& body = reply.body;
  const bool answersQuery = body.size() >= dns::headerBytes &&
                            static_cast<unsigned char>(body[0]) == (queryID >> 8) &&
                            static_cast<unsigned char>(body[1]) == (queryID & 0xFF);
  if (key && answersQuery) cache.storeAnswer(*key, body, queue->now());
  sendReply(body, peer);
}

void DNSProxy::Core::sendReply(std::string_view bytes, const Peer& peer) {
  if (fd() < 0) return;
  // Errors are ignored: the client asks again.
  (void)::sendto(fd(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&peer.storage), peer.length);
}

DNSProxy::DNSProxy(Settings settings, Logger logger, std::shared_ptr<Clock> clock)
    : queue_(
          SerialQueue::create("velmora.dns-proxy", SerialQueue::Kind::dedicated, std::move(clock))),
      core_(std::make_shared<Core>(std::move(settings), std::move(logger), queue_)) {}

DNSProxy::~DNSProxy() {
  std::shared_ptr<Core> core = std::move(core_);
  if (queue_->isCurrent()) {
    // Dropped from one of its own callbacks: finish on the queue, which the
    // handler keeps alive until then.
    queue_->async([core, queue = queue_] { core->stop(); });
    return;
  }
  // Nothing on the queue ever waits for another queue, so this cannot deadlock;
  // it returns once the socket is closed and the upstream thread has ended.
  queue_->sync([&core] { core->stop(); });
}

void DNSProxy::setFilteredTypes(std::set<uint16_t> types) {
  queue_->async([core = core_, types = std::move(types)]() mutable {
    core->filteredTypes = std::move(types);
  });
}

void DNSProxy::start(std::function<void()> onReady,
                     std::function<void(const std::string&)> onFailure) {
  queue_->async([core = core_, onReady = std::move(onReady), onFailure = std::move(onFailure)] {
    core->start(onReady, onFailure);
  });
}

void DNSProxy::stop() {
  queue_->async([core = core_] { core->stop(); });
}

std::optional<uint16_t> DNSProxy::boundPort() const {
  const int32_t port = core_->boundPort.load();
  if (port < 0) return std::nullopt;
  return static_cast<uint16_t>(port);
}

Result<UniqueFd, std::string> DNSProxy::bindUDP(const std::string& host, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket: " + errnoText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return fail("bad listen address " + host);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    return fail("bind: " + errnoText(error) + " (" + std::to_string(error) + ")");
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail("fcntl: " + errnoText(errno));
  return fd;
}

}  // namespace velmora
