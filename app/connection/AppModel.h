#pragma once
// AppModel: the application's single model. It publishes the connection state that
// the menu and the diagnostics show, and runs each connection: the transport session of
// the chosen mode (which owns the transport's channels, listeners and browsers), the
// connect countdown, the main channel's rebuild delay, capture on and off, the statistics
// and the stall watchdog.
//
// Owner: the application, one instance for the life of the process. Queue: the main
// queue only; every call below must come from it, and everything that reaches the
// model from another queue hops there first and holds the model weakly. Observers
// hear of each assignment to a published property before the value is stored (also
// when it is equal); they read the new value once their notification has returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/connection/AppModelEnvironment.h"
#include "app/connection/AppModelSnapshot.h"
#include "app/connection/RebuildBackoff.h"
#include "app/connection/TransportMode.h"
#include "app/connection/TransportSession.h"
#include "app/mux/MuxForwarder.h"
#include "app/transport/USBDevice.h"
#include "app/transport/USBMux.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

namespace velmora {

// The notification the program posts once when it is about to end (quit path, SIGTERM,
// SIGINT, SIGHUP); see postApplicationWillTerminate.
inline constexpr const char* applicationWillTerminateNotification =
    "ApplicationWillTerminateNotification";

// The one entry point for the end of the process: posts the will-terminate
// notification and returns once its observers (the model's quit handler: capture
// off with at most 2 seconds' wait, the log flush) have run. Call it from the main
// queue; from another thread it waits for the main queue to run the handler.
void postApplicationWillTerminate(NotificationCenter& center = NotificationCenter::defaultCenter());

class AppModel final : public std::enable_shared_from_this<AppModel>, private TransportContext {
 public:
  // The published properties, in the model's order.
  enum class Property {
    device,
    isForwarding,
    activeConnections,
    totalConnections,
    totalBytes,
    portText,
    error,
    transportMode,
    awdlPeerFound,
    transportReady,
    connectCountdown,
    hasActiveNetwork,
    helperState,
    hotspotCode,
    wifiLink,
  };

  // Removes its observer when destroyed (main queue).
  class ObserverToken {
   public:
    ObserverToken() = default;
    ObserverToken(ObserverToken&& other) noexcept
        : model_(std::move(other.model_)), id_(std::exchange(other.id_, 0)) {}
    ObserverToken& operator=(ObserverToken&& other) noexcept;
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken();
    void remove();

   private:
    friend class AppModel;
    ObserverToken(std::weak_ptr<AppModel> model, std::uint64_t id)
        : model_(std::move(model)), id_(id) {}
    std::weak_ptr<AppModel> model_;
    std::uint64_t id_ = 0;
  };
  using Observer = std::function<void(Property)>;

  static constexpr const char* giveUpText = "Couldn't connect. Tap Connect to try again.";
  static constexpr std::uint16_t defaultProxyPort = 1082;

  // The proxy port for the port field's text: a decimal port, or 1082 when the text does
  // not read as one. Diagnostics probe the same port.
  static std::uint16_t proxyPortFromText(std::string_view text);

  // Builds the model in the construction order (device events, the termination
  // observer, the shell-hook clean-up, the two path monitors, the helper refresh).
  // On the main queue. The model lives for the process; dropping it stops nothing.
  static std::shared_ptr<AppModel> create(AppModelEnvironment environment);
  struct PrivateKey {
    explicit PrivateKey() = default;
  };
  AppModel(PrivateKey, AppModelEnvironment environment);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  [[nodiscard]] ObserverToken addObserver(Observer observer);

  // Published state.
  const std::optional<USBDevice>& device() const override { return published_.device; }
  bool isForwarding() const { return published_.isForwarding; }
  std::int64_t activeConnections() const { return published_.activeConnections; }
  std::int64_t totalConnections() const { return published_.totalConnections; }
  std::int64_t totalBytes() const { return published_.totalBytes; }
  const std::string& portText() const { return published_.portText; }
  const std::optional<std::string>& error() const { return published_.error; }
  TransportMode transportMode() const override { return published_.transportMode; }
  bool awdlPeerFound() const { return published_.awdlPeerFound; }
  bool transportReady() const override { return published_.transportReady; }
  const std::optional<std::int64_t>& connectCountdown() const {
    return published_.connectCountdown;
  }
  bool hasActiveNetwork() const { return published_.hasActiveNetwork; }
  const HelperInstallStatus& helperState() const { return published_.helperState; }
  const std::optional<std::string>& hotspotCode() const { return published_.hotspotCode; }
  WiFiLinkKind wifiLink() const { return published_.wifiLink; }
  // All of the above at once.
  const AppModelSnapshot& published() const { return published_; }

  // The one property the menu writes; takes effect at the next connect.
  void setTransportMode(TransportMode mode);

  // The menu's button.
  void connect();
  void disconnect();
  void requestNewPairingCode();
  void refreshHelperState();

  // proxyPortFromText(portText).
  std::uint16_t proxyPort() const override;
  // The user wants the connection up: from a transport's start until the stop sequence
  // (or the quit handler).
  bool sessionWantsUp() const override { return sessionWantsUp_; }

  // The running transport as its own type; none in another mode or without a connection.
  template <class Session>
  std::shared_ptr<Session> session() const {
    return std::dynamic_pointer_cast<Session>(session_);
  }
  // The running transport's description, for diagnostics.
  std::string transportDescription() const;
  // The running transport's local SOCKS5 proxy, for the health checks.
  std::shared_ptr<MuxForwarder> muxForwarder() const;
  DaemonControl& daemon() const { return *environment_.daemon; }
  const std::shared_ptr<MainQueue>& mainQueue() const { return environment_.mainQueue; }

 private:
  // Tests drive single steps and read the private state through it (tests/connection).
  friend struct AppModelSteps;

  void construct();
  void log(const std::string& line) const;
  void announce(Property property);
  template <class T, class V>
  void assign(Property property, T& field, V&& value) {
    announce(property);
    field = std::forward<V>(value);
  }
  // A timer on the main queue whose call holds the model weakly.
  TimerHandle after(std::chrono::nanoseconds delay, std::function<void(AppModel&)> fn);
  TimerHandle every(std::chrono::nanoseconds interval, std::function<void(AppModel&)> fn);
  static void cancelTimer(TimerHandle& timer);

  // Connection life cycle.
  void startTransport();
  void startConnectCountdown();
  void connectCountdownTick();
  void stopAll();
  void handleWillTerminate();

  // The context the model lends its session, and what the session reports.
  const AppModelEnvironment& environment() const override { return environment_; }
  std::shared_ptr<MuxForwarder> makeMuxForwarder(
      MuxForwarder::ConduitList conduits, std::shared_ptr<MuxStreamConduit> udpConduit) override;
  void report(const TransportSession& from, SessionReport report) override;
  // The main channel's rebuild after the growing delay, for a session that asked for it.
  void scheduleReconnect();
  void reconnectTick();

  // Local proxy, capture and statistics.
  void startLocalProxy(std::uint16_t port);
  void localProxyReady(const std::shared_ptr<MuxForwarder>& reporter);
  void localProxyFailed(const std::shared_ptr<MuxForwarder>& reporter, std::uint16_t port,
                        std::error_code error);
  void enableCapture(std::uint16_t port);
  void disableCapture();
  void startStatsTimer();
  void pollStats();

  // Stall watchdog wiring.
  void startStallWatchdog();

  // Device and path events, on the main queue.
  void deviceAttached(const USBDevice& device);
  void deviceDetached(std::int64_t deviceID);
  void usbMuxErrorReported(const std::string& text);
  void networkPathChanged(const MonitoredPath& path);
  void wifiPathChanged(const MonitoredPath& path);
  void applyWiFiLink(WiFiLinkKind kind, const std::string& detail);

  AppModelEnvironment environment_;
  std::uint64_t nextObserverID_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const Observer>>> observers_;
  NotificationCenter::Token willTerminateToken_;

  // The published properties, in the model's order.
  AppModelSnapshot published_;
  std::shared_ptr<USBMux> mux_;
  std::shared_ptr<PathMonitor> wifiMonitor_;
  TimerHandle statsTimer_;
  std::shared_ptr<PathMonitor> pathMonitor_;
  bool sessionWantsUp_ = false;
  // The main channel's rebuilds since it was last ready, and the pending one.
  RebuildBackoff reconnect_;
  TimerHandle connectWatchdog_;
  std::optional<std::uint16_t> fullCapturePort_;
  std::shared_ptr<StallWatchdogHandle> stallWatchdog_;
  // The transport of the current connection.
  std::shared_ptr<TransportSession> session_;
};

}  // namespace velmora
