#pragma once
// HotspotSession, the hotspot transport: this computer is on the phone's Personal Hotspot
// and the phone dials in. Two stable-port listeners, one for each channel, take the
// dial-ins that present the pairing token; the pairing code names this computer's usable
// addresses, the two ports and the token, and is refreshed every 3 seconds while the
// phone's TCP channel is not up. The token and the two ports are remembered in the user
// defaults until a new code is asked for. The token and the code's text are secrets and
// appear in no log line. Main queue only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/connection/DialInSession.h"
#include "app/transport/HotspotPairing.h"
#include "app/transport/StablePortListener.h"

namespace velmora {

class HotspotSession final : public DialInSession {
 public:
  enum class HotspotSide { T, U };

  HotspotSession() : DialInSession("[Hotspot]", false) {}
  TransportMode mode() const override { return TransportMode::hotspot; }
  std::string description() const override;

  // Forgets the remembered token and ports: the next hotspot connection has a new code.
  static void forgetPairing(UserDefaults& defaults);

  const std::shared_ptr<StablePortListener>& hotspotListenerT() const { return hotspotListenerT_; }
  const std::shared_ptr<StablePortListener>& hotspotListenerU() const { return hotspotListenerU_; }
  const std::optional<std::uint16_t>& hotspotPortT() const { return hotspotPortT_; }
  const std::optional<std::uint16_t>& hotspotPortU() const { return hotspotPortU_; }
  const std::optional<HotspotPairing::Token>& hotspotToken() const { return hotspotToken_; }

 private:
  void begin() override;
  void end(std::function<void()> stopped) override;
  std::shared_ptr<StablePortListener> makeHotspotListener(HotspotSide side,
                                                          const std::shared_ptr<MuxClient>& client);
  void hotspotPortBound(HotspotSide side, std::uint16_t port,
                        const std::shared_ptr<StablePortListener>& listener);
  void hotspotRefreshTick();
  void refreshPairingCode();
  std::vector<std::pair<std::string, std::string>> localInterfaceAddresses() const;

  std::optional<HotspotPairing::Token> hotspotToken_;
  std::optional<std::uint16_t> hotspotPortT_;
  std::optional<std::uint16_t> hotspotPortU_;
  TimerHandle hotspotRefreshTimer_;
  std::shared_ptr<StablePortListener> hotspotListenerT_;
  std::shared_ptr<StablePortListener> hotspotListenerU_;
  // The code last shown, as the model publishes it.
  std::optional<std::string> hotspotCode_;
};

}  // namespace velmora
