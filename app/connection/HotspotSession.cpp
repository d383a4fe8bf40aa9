// The hotspot transport: two stable-port listeners that the phone dials in to after
// scanning the pairing code, and that code's upkeep. The token and the code's text
// are secrets and appear in no log line.
#include "app/connection/HotspotSession.h"

namespace velmora {

namespace {

// These keys are where hotspotPortBound() saves the ports and where forgetPairing() removes them,
// so all three uses must keep the same names.
constexpr const char* portKeyT = "HotspotPairingPortT";
constexpr const char* portKeyU = "HotspotPairingPortU";
constexpr int maxPairingAddresses = 4;

// A remembered port from 1024 to 65535, else none (any free port).
std::optional<std::uint16_t> rememberedPort(const UserDefaults& defaults, const char* key) {
  const auto value = defaults.integer(key);
  // The range is checked before the narrowing cast; a stored 70000 would otherwise wrap to port
  // 4464.
  if (!value || *value < 1024 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

void HotspotSession::begin() {
  // The token and the channels come before the listeners, because makeHotspotListener()
  // dereferences hotspotToken_ and takes the channel that its connections go to.
  hotspotToken_ = HotspotPairing::loadOrMakeToken(userDefaults());
  makeDialInChannels();
  hotspotListenerT_ = makeHotspotListener(HotspotSide::T, reverseClientT());
  hotspotListenerU_ = makeHotspotListener(HotspotSide::U, reverseClientU());
  report(SessionForwarding{});
  cancelTimer(hotspotRefreshTimer_);
  hotspotRefreshTimer_ = every<HotspotSession>(
      std::chrono::seconds(3), [](HotspotSession& self) { self.hotspotRefreshTick(); });
}

std::shared_ptr<StablePortListener> HotspotSession::makeHotspotListener(
    HotspotSide side, const std::shared_ptr<MuxClient>& client) {
  const bool t = side == HotspotSide::T;
  // Ready reports come through a queue of their own and hop to the main queue.
  auto listener = StablePortListener::create(
      t ? "T" : "U", logSink(),
      SerialQueue::create("velmora.hotspot.ready", SerialQueue::Kind::pooled));
  const std::weak_ptr<HotspotSession> weak = weakSelf<HotspotSession>();
  const std::weak_ptr<StablePortListener> weakListener = listener;
  const std::weak_ptr<MuxClient> weakClient = client;
  // The connection callback has its own copy of the token, so it doesn't depend on the session,
  // whose hotspotToken_ is cleared by end().
  const HotspotPairing::Token token = *hotspotToken_;
  listener->start(
      rememberedPort(userDefaults(), t ? portKeyT : portKeyU),
      [weak, weakListener, side, main = mainQueue()](std::uint16_t port) {
        // Since begin() runs on the main queue, this hop also delays the report until begin() has
        // stored the listener, which hotspotPortBound() compares with the reporting one.
        main->async([weak, weakListener, side, port] {
          auto self = weak.lock();
          auto listener = weakListener.lock();
          if (self && listener) self->hotspotPortBound(side, port, listener);
        });
      },
      [weakClient, token](std::shared_ptr<Connection> connection) {
        // The channel is held weakly, so a dial-in that arrives after it has gone is cancelled
        // here instead of being left open.
        if (auto c = weakClient.lock()) {
          c->acceptDialIn(std::move(connection), token);
        } else {
          connection->cancel();
        }
      });
  return listener;
}

void HotspotSession::hotspotPortBound(HotspotSide side, std::uint16_t port,
                                      const std::shared_ptr<StablePortListener>& listener) {
  const bool t = side == HotspotSide::T;
  // After end() both members are null, so a late report from a cancelled listener stops here and
  // neither saves its port nor brings back a code.
  if (!listener || listener != (t ? hotspotListenerT_ : hotspotListenerU_)) return;
  userDefaults().setInteger(t ? portKeyT : portKeyU, port);
  (t ? hotspotPortT_ : hotspotPortU_) = port;
  // The first listener to report gets no code yet, as refreshPairingCode() returns until both
  // ports are known; the second report produces it.
  refreshPairingCode();
}

void HotspotSession::hotspotRefreshTick() {
  // The code follows address changes only while the phone's TCP channel is not up.
  const auto context = this->context();
  // The context is null once the session is stopped, so a late tick does nothing.
  if (context && !context->transportReady()) refreshPairingCode();
}

void HotspotSession::refreshPairingCode() {
  if (!hotspotPortT_ || !hotspotPortU_ || !hotspotToken_) return;
  const auto addresses =
      HotspotPairing::selectAddresses(localInterfaceAddresses(), maxPairingAddresses);
  if (addresses.empty()) {
    // Logged only when a code is being withdrawn; otherwise each 3-second tick without an address
    // would repeat the line.
    if (hotspotCode_) log("[Hotspot] no usable address — is this Mac on the iPhone's hotspot?");
    hotspotCode_.reset();
    report(SessionPairingCode{std::nullopt});
    return;
  }
  std::string code =
      HotspotPairing::payload(*hotspotPortT_, *hotspotPortU_, *hotspotToken_, addresses);
  // An unchanged code is neither logged nor reported again. An empty hotspotCode_ equals no
  // string, so the first code after a start or an address loss always passes.
  if (hotspotCode_ == code) return;
  std::string joined;
  for (const auto& a : addresses) joined += (joined.empty() ? "" : " ") + a;
  log("[Hotspot] pairing code addresses: " + joined + " ports " + std::to_string(*hotspotPortT_) +
      "/" + std::to_string(*hotspotPortU_));
  // Copied here because the report below moves the string away.
  hotspotCode_ = code;
  report(SessionPairingCode{std::move(code)});
}

std::vector<std::pair<std::string, std::string>> HotspotSession::localInterfaceAddresses() const {
  const auto context = this->context();
  // An address source supplied by the environment takes precedence over the computer's own
  // interface list.
  if (context && context->environment().interfaceAddresses) {
    return context->environment().interfaceAddresses();
  }
  return HotspotPairing::interfaceAddresses();
}

// Only the stored values go: a running session keeps the token and ports it holds in its members
// until it ends.
void HotspotSession::forgetPairing(UserDefaults& defaults) {
  defaults.remove(HotspotPairing::tokenKey);
  defaults.remove(portKeyT);
  defaults.remove(portKeyU);
}

void HotspotSession::end(std::function<void()> stopped) {
  stopDialInChannels(std::move(stopped));
  cancelTimer(hotspotRefreshTimer_);
  // The member is emptied before the cancel. The remembered token and ports stay in the user
  // defaults, so the next begin() can use them again.
  if (auto listener = std::exchange(hotspotListenerT_, nullptr)) listener->cancel();
  if (auto listener = std::exchange(hotspotListenerU_, nullptr)) listener->cancel();
  hotspotCode_.reset();
  hotspotToken_.reset();
  hotspotPortT_.reset();
  hotspotPortU_.reset();
}

std::string HotspotSession::description() const {
  const auto port = [](const std::optional<std::uint16_t>& p) {
    return p ? std::to_string(*p) : std::string("-");
  };
  return "hotspot: listening on ports " + port(hotspotPortT_) + "/" + port(hotspotPortU_) +
         (hotspotCode_ ? ", pairing code shown" : ", no pairing code");
}

}  // namespace velmora
