#pragma once
// TransportSession: the transport of one connection, as the application model runs it.
// The model makes one at each connect from the chosen TransportMode (TransportSessions.h),
// starts it with a context and stops it in its stop sequence. The session owns everything
// of its transport (channels, listeners, browsers, timers and their counters) and tells
// the model what becomes of it through reports; the published state, capture, the connect
// countdown, the main channel's rebuild delay and the statistics stay the model's.
//
// Owner: AppModel. Queue: the main queue only. Callbacks from other queues hop there and
// hold the session weakly; once stopped, a session reports nothing more.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/connection/AppModelEnvironment.h"
#include "app/connection/TransportMode.h"
#include "app/mux/MuxForwarder.h"
#include "app/transport/USBDevice.h"
#include "platform/MainQueue.h"

namespace velmora {

class TransportSession;

// What a session tells the model, on the main queue.
// The transport runs: isForwarding, no error, and the statistics copy from now on. With
// `upAtOnce` its own listener already serves the proxy port (usb): it counts as up and
// capture goes on now.
struct SessionForwarding {
  bool upAtOnce = false;
};
// The transport cannot run: the user's error sentence; nothing forwards.
struct SessionStartFailed {
  std::string error;
};
// The TCP channel is up.
struct SessionChannelUp {};
// The local SOCKS5 proxy over muxForwarder() is to listen on `port`; capture goes on once it
// listens.
struct SessionServeProxy {
  std::uint16_t port;
};
// How a lost TCP channel comes back; while the connection is wanted, capture goes off first.
enum class ChannelRecovery {
  sessionRedials,     // the session brings it back itself; the countdown runs meanwhile
  phoneDialsIn,       // the phone dials in again; no countdown
  rebuildAfterDelay,  // the countdown runs and the model calls rebuild() after the growing delay
};
// The TCP channel is down (for awdl: the last of them).
struct SessionChannelLost {
  ChannelRecovery recovery;
};
// A peer-to-peer peer is dialled or connected, or no longer.
struct SessionPeerFound {
  bool found;
};
// The hotspot's pairing code to show, or none.
struct SessionPairingCode {
  std::optional<std::string> code;
};
using SessionReport =
    std::variant<SessionForwarding, SessionStartFailed, SessionChannelUp, SessionServeProxy,
                 SessionChannelLost, SessionPeerFound, SessionPairingCode>;

// What the model lends its session: the seams to the world, the state the session's rules
// read, and the way back. Main queue only.
class TransportContext {
 public:
  virtual const AppModelEnvironment& environment() const = 0;
  virtual bool sessionWantsUp() const = 0;
  virtual bool transportReady() const = 0;
  // The mode the menu has chosen now; it may differ from the running session's.
  virtual TransportMode transportMode() const = 0;
  virtual const std::optional<USBDevice>& device() const = 0;
  virtual std::uint16_t proxyPort() const = 0;
  // A mux forwarder with the model's options (and log) over these channels.
  virtual std::shared_ptr<MuxForwarder> makeMuxForwarder(
      MuxForwarder::ConduitList conduits, std::shared_ptr<MuxStreamConduit> udpConduit) = 0;
  // Acted on only while `from` is the model's current session.
  virtual void report(const TransportSession& from, SessionReport report) = 0;

 protected:
  ~TransportContext() = default;
};

// The connection counters that the statistics copy publishes.
struct TransportCounters {
  std::int64_t activeConnections = 0;
  std::int64_t totalConnections = 0;
  std::int64_t totalBytes = 0;
};

class TransportSession : public std::enable_shared_from_this<TransportSession> {
 public:
  virtual ~TransportSession() = default;
  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;

  virtual TransportMode mode() const = 0;

  // Starts the transport; it reports to `context` from now on, until stop.
  void start(std::weak_ptr<TransportContext> context);
  // Stops and releases everything the session holds and cuts it off from the model.
  // `stopped` runs once, on any queue, when its local proxy has let go of the proxy port
  // (at once when it runs none).
  void stop(std::function<void()> stopped = {});

  // The local SOCKS5 proxy over the running channels; none for usb and between dials.
  virtual std::shared_ptr<MuxForwarder> muxForwarder() const = 0;
  // What the statistics copy reads: the proxy's counters; none without a proxy.
  virtual std::optional<TransportCounters> counters() const;
  // After a loss reported with rebuildAfterDelay: builds the channels again; false when
  // nothing could be built.
  virtual bool rebuild();
  // One line for diagnostics: the mode and the state of its channels and listeners (no
  // secrets).
  virtual std::string description() const = 0;

 protected:
  TransportSession() = default;
  virtual void begin() = 0;
  virtual void end(std::function<void()> stopped) = 0;

  // The model, while it exists and this session has not been stopped.
  std::shared_ptr<TransportContext> context() const { return context_.lock(); }
  void report(SessionReport report) const;
  void log(const std::string& line) const;
  const std::function<void(const std::string&)>& logSink() const { return log_; }
  const std::shared_ptr<MainQueue>& mainQueue() const { return mainQueue_; }
  // The user's settings, which outlive the model.
  UserDefaults& userDefaults() const { return *userDefaults_; }
  // The prefix of the peer-to-peer interfaces (a user setting, "awdl" by default).
  std::string peerToPeerPrefix() const;
  // This session as its own type, held weakly, for callbacks.
  template <class Self>
  std::weak_ptr<Self> weakSelf() {
    return std::static_pointer_cast<Self>(shared_from_this());
  }
  // `fn(self)` once, `delay` from now on the main queue, while the session lives.
  template <class Self>
  TimerHandle after(std::chrono::nanoseconds delay, std::function<void(Self&)> fn) {
    return mainQueue_->after(delay, [weak = weakSelf<Self>(), fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }
  template <class Self>
  TimerHandle every(std::chrono::nanoseconds interval, std::function<void(Self&)> fn) {
    return mainQueue_->every(interval, [weak = weakSelf<Self>(), fn = std::move(fn)] {
      if (auto self = weak.lock()) fn(*self);
    });
  }
  static void cancelTimer(TimerHandle& timer);

 private:
  std::weak_ptr<TransportContext> context_;
  std::shared_ptr<MainQueue> mainQueue_;
  std::function<void(const std::string&)> log_;
  UserDefaults* userDefaults_ = nullptr;
};

}  // namespace velmora
