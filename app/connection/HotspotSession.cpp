// The hotspot transport: two stable-port listeners that the phone dials in to after
// scanning the pairing code, and that code's upkeep. The token and the code's text
// are secrets and appear in no log line.
#include "app/connection/AppModel.h"

namespace velmora {

namespace {

constexpr const char* portKeyT = "HotspotPairingPortT";
constexpr const char* portKeyU = "HotspotPairingPortU";
constexpr int maxPairingAddresses = 4;

// A remembered port from 1024 to 65535, else none (any free port).
std::optional<std::uint16_t> rememberedPort(const UserDefaults& defaults, const char* key) {
  const auto value = defaults.integer(key);
  if (!value || *value < 1024 || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace

UserDefaults& AppModel::defaults() const {
  return environment_.defaults ? *environment_.defaults : UserDefaults::standard();
}

void AppModel::startHotspot() {
  hotspotToken_ = HotspotPairing::loadOrMakeToken(defaults());
  makeDialInChannels(&AppModel::hotspotChannelStateChanged, "[Hotspot]");
  hotspotListenerT_ = makeHotspotListener(HotspotSide::T, reverseClientT_);
  hotspotListenerU_ = makeHotspotListener(HotspotSide::U, reverseClientU_);
  assign(Property::isForwarding, isForwarding_, true);
  assign(Property::error, error_, std::nullopt);
  startStatsTimer();
  cancelTimer(hotspotRefreshTimer_);
  hotspotRefreshTimer_ =
      every(std::chrono::seconds(3), [](AppModel& self) { self.hotspotRefreshTick(); });
}

std::shared_ptr<StablePortListener> AppModel::makeHotspotListener(
    HotspotSide side, const std::shared_ptr<MuxClient>& client) {
  const bool t = side == HotspotSide::T;
  // Ready reports come through a queue of their own and hop to the main queue.
  auto listener = StablePortListener::create(
      t ? "T" : "U", environment_.log,
      SerialQueue::create("velmora.hotspot.ready", SerialQueue::Kind::pooled));
  const std::weak_ptr<AppModel> weak = weak_from_this();
  const std::weak_ptr<StablePortListener> weakListener = listener;
  const std::weak_ptr<MuxClient> weakClient = client;
  const HotspotPairing::Token token = *hotspotToken_;
  listener->start(
      rememberedPort(defaults(), t ? portKeyT : portKeyU),
      [weak, weakListener, side, main = environment_.mainQueue](std::uint16_t port) {
        main->async([weak, weakListener, side, port] {
          auto self = weak.lock();
          auto listener = weakListener.lock();
          if (self && listener) self->hotspotPortBound(side, port, listener);
        });
      },
      [weakClient, token](std::shared_ptr<Connection> connection) {
        if (auto c = weakClient.lock()) {
          c->acceptDialIn(std::move(connection), token);
        } else {
          connection->cancel();
        }
      });
  return listener;
}

void AppModel::hotspotPortBound(HotspotSide side, std::uint16_t port,
                                const std::shared_ptr<StablePortListener>& listener) {
  const bool t = side == HotspotSide::T;
  if (!listener || listener != (t ? hotspotListenerT_ : hotspotListenerU_)) return;
  defaults().setInteger(t ? portKeyT : portKeyU, port);
  (t ? hotspotPortT_ : hotspotPortU_) = port;
  refreshPairingCode();
}

void AppModel::hotspotRefreshTick() {
  if (isForwarding_ && !transportReady_) refreshPairingCode();
}

void AppModel::refreshPairingCode() {
  if (!hotspotPortT_ || !hotspotPortU_ || !hotspotToken_) return;
  const auto addresses =
      HotspotPairing::selectAddresses(localInterfaceAddresses(), maxPairingAddresses);
  if (addresses.empty()) {
    if (hotspotCode_) log("[Hotspot] no usable address — is this Mac on the iPhone's hotspot?");
    assign(Property::hotspotCode, hotspotCode_, std::nullopt);
    return;
  }
  std::string code =
      HotspotPairing::payload(*hotspotPortT_, *hotspotPortU_, *hotspotToken_, addresses);
  if (hotspotCode_ == code) return;
  std::string joined;
  for (const auto& a : addresses) joined += (joined.empty() ? "" : " ") + a;
  log("[Hotspot] pairing code addresses: " + joined + " ports " + std::to_string(*hotspotPortT_) +
      "/" + std::to_string(*hotspotPortU_));
  assign(Property::hotspotCode, hotspotCode_, std::move(code));
}

std::vector<std::pair<std::string, std::string>> AppModel::localInterfaceAddresses() const {
  if (environment_.interfaceAddresses) return environment_.interfaceAddresses();
  return HotspotPairing::interfaceAddresses();
}

void AppModel::hotspotChannelStateChanged(const MuxTransportState& state, std::uint16_t port,
                                          const std::shared_ptr<MuxClient>& reporter) {
  dialInChannelStateChanged(state, port, reporter, false);
}

void AppModel::requestNewPairingCode() {
  log("[Hotspot] new pairing code requested");
  UserDefaults& store = defaults();
  store.remove(HotspotPairing::tokenKey);
  store.remove(portKeyT);
  store.remove(portKeyU);
  if (isForwarding_ && transportMode_ == TransportMode::hotspot) {
    disconnect();
    connect();
  }
}

}  // namespace velmora
