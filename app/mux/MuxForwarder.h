#pragma once
// The application's local SOCKS5 proxy on 127.0.0.1: one SOCKS5 bridge per accepted client,
// each CONNECT on a stream of the least-loaded TCP conduit, UDP ASSOCIATE relayed over the
// UDP conduit; connection and byte counters, an idle reaper, the VelmoraFlowOpenFailed
// notification, and the channel probe.
//
// Owner: connection control, one per connection attempt; it owns its bridges and relays and
// holds the conduits without starting or stopping them. Queue: "com.velmora.muxforwarder", a
// dedicated queue (it blocks on the conduits' queues during opens, so it must not sit on the
// shared pool); start, stop and probeChannels return at once and work there. The counter
// reads may be called from any thread. Three locks, never held together: bridgesLock,
// statsLock, conduitLock. SIGPIPE is ignored process-wide once a forwarder exists.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "app/mux/FlowRoute.h"
#include "app/mux/LocalListener.h"
#include "app/mux/MuxChannelProbeResult.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxStream.h"
#include "app/mux/MuxStreamConduit.h"
#include "app/mux/MuxUDPBridge.h"
#include "app/mux/ProbeInbox.h"
#include "app/mux/ReadyListener.h"
#include "platform/BurstLog.h"
#include "platform/Clock.h"
#include "platform/Connection.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace velmora {

class MuxSOCKS5Bridge;

// How a forwarder is wired; everything may stay empty.
struct MuxForwarderOptions {
  using ListenerFactory =
      std::function<Result<std::shared_ptr<LocalListener>, std::error_code>(std::uint16_t port)>;
  // Takes one finished line (tag included); nothing is logged when empty.
  std::function<void(const std::string&)> log;
  // Replaces the steady clock of the forwarder's queue (tests).
  std::shared_ptr<Clock> clock;
  // Where VelmoraFlowOpenFailed is posted; the default center when null.
  NotificationCenter* notifications = nullptr;
  // Replaces makeListener (tests).
  ListenerFactory makeListener;
  // The UDP relays' flows: across all associations, and in any one (at least 1 each).
  std::size_t maxUDPFlows = MuxUDPBridge::defaultMaxFlows;
  std::size_t maxUDPFlowsPerAssociation = MuxUDPBridge::defaultMaxFlowsPerAssociation;
};

class MuxForwarder : public std::enable_shared_from_this<MuxForwarder> {
 public:
  using FlowRoute = velmora::FlowRoute;
  using ProbeInbox = velmora::ProbeInbox;
  using ConduitList = std::vector<std::shared_ptr<MuxStreamConduit>>;
  using ListenerFactory = MuxForwarderOptions::ListenerFactory;
  using ProbeCompletion = std::function<void(std::vector<MuxChannelProbeResult>)>;

  using Options = MuxForwarderOptions;

  static constexpr const char* flowOpenFailedNotification = "VelmoraFlowOpenFailed";
  static constexpr const char* queueLabel = "com.velmora.muxforwarder";
  // Each local client connection's own pooled queue, where its socket I/O runs.
  static constexpr const char* clientQueueLabel = "com.velmora.muxforwarder.client";
  static constexpr auto readyTimeout = std::chrono::seconds(5);
  static constexpr auto reaperInterval = std::chrono::seconds(15);
  static constexpr std::chrono::seconds idleLimit{30};
  static constexpr std::chrono::seconds openLimit{300};

  // `conduits` must not be empty.
  static std::shared_ptr<MuxForwarder> create(ConduitList conduits,
                                              std::shared_ptr<MuxStreamConduit> udpConduit,
                                              Options options = {});
  ~MuxForwarder();
  MuxForwarder(const MuxForwarder&) = delete;
  MuxForwarder& operator=(const MuxForwarder&) = delete;

  // Listens on 127.0.0.1:port; onReady or onError (the listener's error, or a
  // ReadyListener::Failure) runs on the queue.
  void start(std::uint16_t port, std::function<void()> onReady,
             std::function<void(std::error_code)> onError);
  // Cancels the listener, ends every bridge and relay, resets counters and loads. Keeps the
  // forwarder alive until that has run on the queue. `stopped` (when set) runs on the queue
  // once the listening socket is closed, so that a new forwarder can take the port.
  void stop(std::function<void()> stopped = {});
  // One result per TCP conduit, sorted by channel, delivered once on the queue. When the
  // forwarder goes away before the probe ran, the completion gets no results instead
  // (on the thread that let go of the request).
  void probeChannels(std::chrono::duration<double> timeout, ProbeCompletion completion);

  // Counter reads: each under its own lock.
  std::int64_t activeConnections() const;
  std::int64_t totalConnections() const;
  std::int64_t totalBytes() const;

  // TCP parameters for the SOCKS5 listener: no-delay, reuse, 127.0.0.1 at `port`.
  static NetworkParameters listenerParameters(std::uint16_t port);
  static Result<std::shared_ptr<LocalListener>, std::error_code> makeListener(std::uint16_t port);

  // For connection control and tests.
  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
  std::vector<std::int64_t> conduitLoads() const;
  std::int64_t conduitTieBreaker() const;
  std::size_t udpAssociations() const;
  // On the queue: the UDP flows of all relays.
  std::size_t udpFlows() const { return udpShared_->flows.size(); }
  // On the queue: the SOCKS5 listener's port once it is ready.
  std::optional<std::uint16_t> boundPort() const;

 private:
  struct BalancedOpen {
    std::shared_ptr<MuxStream> stream;
    std::shared_ptr<MuxStreamConduit> conduit;
    std::int64_t index = 0;
  };

  MuxForwarder(ConduitList conduits, std::shared_ptr<MuxStreamConduit> udpConduit, Options options);

  void startOnQueue(std::uint16_t port, std::function<void()> onReady,
                    std::function<void(std::error_code)> onError);
  void handleNewConnection(std::shared_ptr<Connection> conn);
  // The first conduit in load order that yields a stream; `configure` runs on it there.
  std::optional<BalancedOpen> openBalancedStream(const MuxEndpoint& endpoint,
                                                 const MuxStreamConduit::Configure& configure);
  void releaseRoute(FlowRoute& route);
  void startUDPAssociate(std::shared_ptr<Connection> conn);
  void startIdleReaper();
  void scheduleReaper();
  void reapIdleBridges();
  void stopOnQueue();
  // The forwarder's log function; holds nothing of the forwarder.
  std::function<void(const std::string&)> makeLog() const;
  // The UDP relays' log function ("[MuxUDPBridge] "); holds nothing of the forwarder.
  std::function<void(const std::string&)> makeUDPLog() const;

  void probeAllConduits(std::chrono::duration<double> timeout, ProbeCompletion completion);

  const ConduitList conduits_;
  const std::shared_ptr<MuxStreamConduit> udpConduit_;
  const Options options_;
  NotificationCenter* const notifications_;
  const std::shared_ptr<SerialQueue> queue_;
  // Lines that local clients can repeat at any rate, summarised on the queue's clock.
  const std::shared_ptr<BurstLog> bridgeEvents_;
  const std::shared_ptr<BurstLog> udpEvents_;

  // Queue only.
  const std::shared_ptr<MuxUDPBridge::Shared> udpShared_;
  std::shared_ptr<ReadyListener> localListener_;
  TimerHandle idleReaper_;
  bool reaperRunning_ = false;
  std::chrono::steady_clock::time_point nextReapAt_;
  std::uint64_t nextBridgeID_ = 1;

  mutable std::mutex bridgesLock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<MuxSOCKS5Bridge>> bridges_;
  std::unordered_map<std::uint64_t, std::shared_ptr<MuxUDPBridge>> udpBridges_;

  mutable std::mutex statsLock_;
  std::int64_t totalConnections_ = 0;
  std::int64_t uploadBytes_ = 0;
  std::int64_t downloadBytes_ = 0;

  mutable std::mutex conduitLock_;
  std::vector<std::int64_t> conduitLoadsList_;
  std::int64_t conduitTieBreaker_ = 0;
};

}  // namespace velmora
