/*
 * Runs the local proxy: each accepted client gets a bridge, and a route that ties it to one stream
 * on one conduit. The bridge asks for its stream through a callback that ends in
 * openBalancedStream, and its later sends, closures and credit go through the route to the conduit
 * that gave the stream. When the client connection fails or is cancelled, the route gives its load
 * back and the bridge leaves its table. Setup, timers and teardown run as tasks on the forwarder's
 * queue, while the tables, counters and loads have locks because other threads read them.
 */
#include "app/mux/MuxForwarder.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "app/mux/MuxSOCKS5Bridge.h"
#include "app/mux/MuxUDPBridge.h"

namespace velmora {

namespace {

// The signal disposition belongs to the whole process, so it is set once, however many forwarders
// are built. Without it, a write to a socket whose peer has closed could end the process.
void ignoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool startsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::shared_ptr<MuxForwarder> MuxForwarder::create(ConduitList conduits,
                                                   std::shared_ptr<MuxStreamConduit> udpConduit,
                                                   Options options) {
  // The probe's completion is called when the last conduit's result is collected; with no conduit
  // there would be no result to trigger it.
  if (conduits.empty()) {
    std::fprintf(stderr, "MuxForwarder: created without a TCP conduit\n");
    std::abort();
  }
  // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is
  // required, because start, stop and the callbacks use weak_from_this or shared_from_this.
  return std::shared_ptr<MuxForwarder>(
      new MuxForwarder(std::move(conduits), std::move(udpConduit), std::move(options)));
}

// Members are initialised in their declaration order, and this list depends on it: makeLog reads
// options_ and notifications_, the burst logs need queue_, and the load list takes its size from
// conduits_, since the parameter has been moved from by then. A flow limit of 0 is raised to 1.
MuxForwarder::MuxForwarder(ConduitList conduits, std::shared_ptr<MuxStreamConduit> udpConduit,
                           Options options)
    : conduits_(std::move(conduits)),
      udpConduit_(std::move(udpConduit)),
      options_(std::move(options)),
      notifications_(options_.notifications ? options_.notifications
                                            : &NotificationCenter::defaultCenter()),
      queue_(SerialQueue::create(queueLabel, SerialQueue::Kind::dedicated, options_.clock)),
      bridgeEvents_(std::make_shared<BurstLog>(queue_, makeLog())),
      udpEvents_(std::make_shared<BurstLog>(queue_, makeUDPLog())),
      udpShared_(std::make_shared<MuxUDPBridge::Shared>(
          std::max<std::size_t>(options_.maxUDPFlows, 1),
          std::max<std::size_t>(options_.maxUDPFlowsPerAssociation, 1))),
      conduitLoadsList_(conduits_.size(), 0) {
  ignoreSigpipeOnce();
  // Captures the burst log and not the forwarder, so the state shared with the relays does not
  // point back at its owner.
  udpShared_->logClientEvent = [events = udpEvents_](std::string_view kind,
                                                     const std::string& line) {
    events->note(kind, line);
  };
}

// The owner stops first; what is left goes with the tables (the listener is cancelled when the
// ready listener is destroyed).
MuxForwarder::~MuxForwarder() {
  idleReaper_.cancel();
}

NetworkParameters MuxForwarder::listenerParameters(std::uint16_t port) {
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.noDelay = true;
  // Lets the port be bound again while connections of an earlier listener are still winding down.
  parameters.allowLocalEndpointReuse = true;
  parameters.requiredLocalEndpoint = NetworkEndpoint{"127.0.0.1", port};
  return parameters;
}

Result<std::shared_ptr<LocalListener>, std::error_code> MuxForwarder::makeListener(
    std::uint16_t port) {
  return makePlatformLocalListener(listenerParameters(port));
}

std::function<void(const std::string&)> MuxForwarder::makeLog() const {
  return [sink = options_.log, center = notifications_](const std::string& text) {
    if (sink) sink("[MuxForwarder] " + text);
    // Tested on the text before the tag is added, and outside the sink check, so the notification
    // is posted even when no log function is set.
    if (startsWith(text, "open FAILED")) center->post(flowOpenFailedNotification, "open-failed");
  };
}

std::function<void(const std::string&)> MuxForwarder::makeUDPLog() const {
  return [sink = options_.log](const std::string& text) {
    if (sink) sink("[MuxUDPBridge] " + text);
  };
}

void MuxForwarder::start(std::uint16_t port, std::function<void()> onReady,
                         std::function<void(std::error_code)> onError) {
  // Holds the forwarder weakly: if it is gone before this task runs, nothing is started and
  // neither callback is called.
  queue_->async([weakSelf = weak_from_this(), port, onReady = std::move(onReady),
                 onError = std::move(onError)]() mutable {
    if (auto self = weakSelf.lock())
      self->startOnQueue(port, std::move(onReady), std::move(onError));
  });
}

void MuxForwarder::startOnQueue(std::uint16_t port, std::function<void()> onReady,
                                std::function<void(std::error_code)> onError) {
  // Created on the first start and kept through stop, so a later start uses the same object.
  if (!localListener_) localListener_ = ReadyListener::create(queue_);
  const std::weak_ptr<MuxForwarder> weakSelf = weak_from_this();
  // The reaper is running before the caller hears that the listener is ready.
  auto readyHook = [weakSelf, onReady = std::move(onReady)] {
    if (auto self = weakSelf.lock()) self->startIdleReaper();
    if (onReady) onReady();
  };
  auto factory = [this, port] {
    return options_.makeListener ? options_.makeListener(port) : makeListener(port);
  };
  auto onConnection = [weakSelf](std::shared_ptr<Connection> conn) {
    if (auto self = weakSelf.lock()) {
      self->handleNewConnection(std::move(conn));
    } else {
      // With no forwarder left to serve it, the client is disconnected instead of being left to
      // wait.
      conn->cancel();
    }
  };
  localListener_->start(std::move(readyHook), std::move(onError), factory, std::move(onConnection),
                        readyTimeout);
}

void MuxForwarder::handleNewConnection(std::shared_ptr<Connection> conn) {
  // Bridges and UDP relays draw their ids from this one counter. It has no lock because it is used
  // only on the queue.
  const std::uint64_t id = nextBridgeID_++;
  // Shared by the open callback, the hooks and the state handler. It stays empty until an open
  // succeeds, so the hooks check it before use.
  auto route = std::make_shared<FlowRoute>();
  {
    std::lock_guard lock(statsLock_);
    totalConnections_ += 1;
  }
  const std::weak_ptr<MuxForwarder> weakSelf = weak_from_this();
  // The connection reports on its own queue; the route is the forwarder's, so the end of
  // the connection is handled on the forwarder's queue.
  conn->setStateHandler([weakSelf, weakQueue = std::weak_ptr<SerialQueue>(queue_), route,
                         id](const NetworkState& state) {
    if (state.kind != NetworkState::Kind::failed && state.kind != NetworkState::Kind::cancelled) {
      return;
    }
    auto queue = weakQueue.lock();
    if (!queue) return;
    queue->async([weakSelf, route, id] {
      auto self = weakSelf.lock();
      if (!self) return;
      // releaseRoute takes and drops conduitLock_ before bridgesLock_ is taken here; the other
      // order would hold two locks at once. Should this task run twice for a connection, the
      // second run changes nothing: the route is marked released and the id is no longer in the
      // table.
      self->releaseRoute(*route);
      std::lock_guard lock(self->bridgesLock_);
      self->bridges_.erase(id);
    });
  });
  // Each client socket has a pooled queue of its own, so that copying bytes to and from
  // many clients runs in parallel instead of on the forwarder's one queue.
  conn->start(SerialQueue::create(clientQueueLabel, SerialQueue::Kind::pooled, options_.clock));

  // The bridge receives only the stream; the route keeps the conduit and its index, for the hooks
  // and for giving the load back. A null result means that the forwarder is gone or that no
  // conduit gave a stream.
  auto routeBoundOpen =
      [weakSelf, route](
          const MuxEndpoint& endpoint,
          const MuxStreamConduit::Configure& configure) -> std::shared_ptr<MuxStream> {
    auto self = weakSelf.lock();
    if (!self) return nullptr;
    auto opened = self->openBalancedStream(endpoint, configure);
    if (!opened) return nullptr;
    route->conduit = opened->conduit;
    route->stream = opened->stream;
    route->conduitIndex = opened->index;
    return opened->stream;
  };
  auto bridge = MuxSOCKS5Bridge::create(conn, std::move(routeBoundOpen), queue_, makeLog());

  MuxSOCKS5Bridge::Hooks hooks;
  hooks.sendToStream = [weakSelf, route](Bytes chunk, MuxCompletion completion) {
    auto self = weakSelf.lock();
    if (!self || !route->conduit || !route->stream) {
      // Completes even though nothing was sent, so a sender that waits for the completion before
      // its next chunk does not stall.
      if (completion) completion();
      return;
    }
    {
      std::lock_guard lock(self->statsLock_);
      // The size is read before the chunk is moved into the send, and the lock is dropped before
      // the conduit is called.
      self->uploadBytes_ += static_cast<std::int64_t>(chunk.size());
    }
    route->conduit->send(route->stream, std::move(chunk), std::move(completion));
  };
  hooks.onRemoteData = [weakSelf](std::size_t count) {
    if (auto self = weakSelf.lock()) {
      std::lock_guard lock(self->statsLock_);
      self->downloadBytes_ += static_cast<std::int64_t>(count);
    }
  };
  // This hook and the next two hold the route alone, so they reach the stream's own conduit even
  // when the forwarder is gone.
  hooks.sendFinClosure = [route](const std::shared_ptr<MuxStream>& stream) {
    if (route->conduit) route->conduit->sendFin(stream);
  };
  hooks.sendRstClosure = [route](const std::shared_ptr<MuxStream>& stream) {
    if (route->conduit) route->conduit->reset(stream);
  };
  hooks.returnCredit = [route](const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
    if (route->conduit) route->conduit->returnCredit(stream, bytes);
  };
  // Shares its notification name with failed opens; the second argument, "open-pending" or
  // "open-failed", tells them apart.
  hooks.onOpenPending = [center = notifications_] {
    center->post(flowOpenFailedNotification, "open-pending");
  };
  hooks.logClientEvent = [events = bridgeEvents_](std::string_view kind, const std::string& line) {
    events->note(kind, line);
  };
  if (udpConduit_) {
    hooks.onUDPAssociate = [weakSelf](std::shared_ptr<Connection> control) {
      if (auto self = weakSelf.lock()) self->startUDPAssociate(std::move(control));
    };
  }
  bridge->setHooks(std::move(hooks));
  {
    std::lock_guard lock(bridgesLock_);
    // Entered before the bridge starts. The erase in the state handler is a separate task on this
    // queue, so it cannot run ahead of this insert and leave a finished bridge in the table.
    bridges_[id] = bridge;
  }
  bridge->start();
}

std::optional<MuxForwarder::BalancedOpen> MuxForwarder::openBalancedStream(
    const MuxEndpoint& endpoint, const MuxStreamConduit::Configure& configure) {
  // Held across the opens as well, so that choosing a conduit and counting its new load are one
  // step.
  std::lock_guard lock(conduitLock_);
  const auto n = static_cast<std::int64_t>(conduits_.size());
  std::vector<std::int64_t> order(conduits_.size());
  std::iota(order.begin(), order.end(), 0);
  // Orders by load, then by distance from the tie-breaker; adding n keeps the remainder from going
  // negative. With loads {2, 1, 1} and tie-breaker 2, the ranks are (2, 1), (1, 2) and (1, 0), so
  // the order is 2, 1, 0. If conduit 2 opens, the loads become {2, 1, 2} and the tie-breaker (2 +
  // 1) % 3 = 0.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    const auto rank = [&](std::int64_t i) {
      return std::pair(conduitLoadsList_[static_cast<std::size_t>(i)],
                       (i - conduitTieBreaker_ + n) % n);
    };
    return rank(a) < rank(b);
  });
  for (const std::int64_t i : order) {
    const auto& conduit = conduits_[static_cast<std::size_t>(i)];
    // The stream's credit goes back as its client takes the bytes, and the bridge's
    // callbacks are in place: both before any frame of the stream can be handled.
    auto stream = conduit->openStreamConfigured(
        endpoint, [&configure](const std::shared_ptr<MuxStream>& opened) {
          opened->setCreditOnConsume();
          if (configure) configure(opened);
        });
    // A conduit that gives no stream keeps its load, and the next in order is tried.
    if (!stream) continue;
    conduitLoadsList_[static_cast<std::size_t>(i)] += 1;
    conduitTieBreaker_ = (i + 1) % n;
    return BalancedOpen{std::move(stream), conduit, i};
  }
  return std::nullopt;
}

void MuxForwarder::releaseRoute(FlowRoute& route) {
  std::lock_guard lock(conduitLock_);
  // Makes the release count once per route, however often the end of the connection is reported.
  if (route.released) return;
  route.released = true;
  if (!route.conduitIndex) return;
  const std::int64_t index = *route.conduitIndex;
  if (index < 0 || index >= static_cast<std::int64_t>(conduitLoadsList_.size())) return;
  auto& load = conduitLoadsList_[static_cast<std::size_t>(index)];
  // stopOnQueue sets the loads to 0 while connections are still ending; their later releases would
  // take a load to -1 without this floor.
  load = std::max<std::int64_t>(load - 1, 0);
}

void MuxForwarder::startUDPAssociate(std::shared_ptr<Connection> conn) {
  const std::uint64_t id = nextBridgeID_++;
  auto relay = MuxUDPBridge::create(std::move(conn), queue_, udpConduit_, makeUDPLog(), udpShared_);
  // Captures the id and not the relay, which would otherwise hold itself alive through its own
  // callback.
  relay->setOnClosed([weakSelf = weak_from_this(), id] {
    if (auto self = weakSelf.lock()) {
      std::lock_guard lock(self->bridgesLock_);
      self->udpBridges_.erase(id);
    }
  });
  {
    std::lock_guard lock(bridgesLock_);
    udpBridges_[id] = relay;
  }
  relay->start();
}

void MuxForwarder::startIdleReaper() {
  // A repeated ready report must not start a second chain of ticks.
  if (reaperRunning_) return;
  reaperRunning_ = true;
  nextReapAt_ = queue_->now() + reaperInterval;
  scheduleReaper();
}

void MuxForwarder::scheduleReaper() {
  // Fixed rate: each tick is due one interval after the previous deadline.
  idleReaper_ = queue_->after(nextReapAt_ - queue_->now(), [weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->reapIdleBridges();
  });
}

void MuxForwarder::reapIdleBridges() {
  // A tick already on the queue when stop ran ends here and does not rearm the timer.
  if (!reaperRunning_) return;
  // Advances from the old deadline, not from the present time. A tick due at 15 s that runs at 17
  // s sets the next for 30 s, a delay of 13 s, so lateness does not add up.
  nextReapAt_ += reaperInterval;
  scheduleReaper();
  // The pointers are copied so that the checks run without the lock, and a bridge erased meanwhile
  // lives until its check is done. Each check is a task of its own, which lets other queued work
  // run in between.
  std::vector<std::shared_ptr<MuxSOCKS5Bridge>> bridges;
  {
    std::lock_guard lock(bridgesLock_);
    bridges.reserve(bridges_.size());
    for (auto& [id, bridge] : bridges_) bridges.push_back(bridge);
  }
  for (auto& bridge : bridges) {
    queue_->async([bridge] { bridge->checkIdle(idleLimit, openLimit); });
  }
}

void MuxForwarder::stop(std::function<void()> stopped) {
  // The ready listener is created on the queue, so its cancel is issued there too, ahead of
  // the stop steps. The forwarder stays alive until they have run: an owner that stops and
  // releases it at once must not leave the port bound.
  queue_->async([self = shared_from_this(), stopped = std::move(stopped)]() mutable {
    // This queues the close of each bridge and relay first, so the stopped callback, queued after
    // it, runs behind them.
    self->stopOnQueue();
    // The stop closed the listening socket on this queue; the port is free from here on.
    // The call holds the forwarder, and so its queue: a queue that goes away drops what
    // it still holds.
    if (stopped) self->queue_->async([self, stopped = std::move(stopped)] { stopped(); });
  });
}

void MuxForwarder::stopOnQueue() {
  if (localListener_) localListener_->cancel();
  bridgeEvents_->flush();
  udpEvents_->flush();
  reaperRunning_ = false;
  idleReaper_.cancel();
  idleReaper_ = {};
  std::unordered_map<std::uint64_t, std::shared_ptr<MuxSOCKS5Bridge>> bridges;
  std::unordered_map<std::uint64_t, std::shared_ptr<MuxUDPBridge>> relays;
  {
    // Swapping the tables out makes the counts read 0 at once. The closes run later without this
    // lock, which a relay's closed callback takes for itself.
    std::lock_guard lock(bridgesLock_);
    bridges = std::exchange(bridges_, {});
    relays = std::exchange(udpBridges_, {});
  }
  for (auto& [id, bridge] : bridges) {
    queue_->async([b = bridge] { b->close(); });
  }
  for (auto& [id, relay] : relays) {
    queue_->async([r = relay] { r->close(); });
  }
  {
    std::lock_guard lock(statsLock_);
    totalConnections_ = 0;
    uploadBytes_ = 0;
    downloadBytes_ = 0;
  }
  {
    std::lock_guard lock(conduitLock_);
    conduitLoadsList_.assign(conduits_.size(), 0);
    conduitTieBreaker_ = 0;
  }
}

std::int64_t MuxForwarder::activeConnections() const {
  // A client counts from just before its bridge starts until the end of its connection is handled
  // or stop empties the table.
  std::lock_guard lock(bridgesLock_);
  return static_cast<std::int64_t>(bridges_.size());
}

std::int64_t MuxForwarder::totalConnections() const {
  std::lock_guard lock(statsLock_);
  return totalConnections_;
}

std::int64_t MuxForwarder::totalBytes() const {
  // One lock covers both directions, so the sum belongs to a single moment.
  std::lock_guard lock(statsLock_);
  return uploadBytes_ + downloadBytes_;
}

std::vector<std::int64_t> MuxForwarder::conduitLoads() const {
  std::lock_guard lock(conduitLock_);
  return conduitLoadsList_;
}

std::int64_t MuxForwarder::conduitTieBreaker() const {
  // The index of the conduit that wins the next tie between equal loads.
  std::lock_guard lock(conduitLock_);
  return conduitTieBreaker_;
}

std::optional<std::uint16_t> MuxForwarder::boundPort() const {
  // Empty before the first start, when there is no listener object yet, and while the listener is
  // not ready.
  return localListener_ && localListener_->isReady() ? localListener_->port() : std::nullopt;
}

std::size_t MuxForwarder::udpAssociations() const {
  std::lock_guard lock(bridgesLock_);
  return udpBridges_.size();
}

}  // namespace velmora
