#pragma once
// AppModelMenuSource: the tray panel's view of the one AppModel and the daemon
// client. Main queue only.
#include <memory>

#include "app/ui/MenuBarSource.h"

namespace velmora {

class AppModel;
class DaemonTunnelController;

class AppModelMenuSource final : public MenuBarSource {
 public:
  AppModelMenuSource(std::shared_ptr<AppModel> model,
                     std::shared_ptr<DaemonTunnelController> daemon);

  MenuBarValues values() const override;
  void setTransportMode(TransportMode mode) override;
  void connect() override;
  void disconnect() override;
  void requestNewPairingCode() override;
  Subscription observe(std::function<void()> onChange) override;

 private:
  const std::shared_ptr<AppModel> model_;
  const std::shared_ptr<DaemonTunnelController> daemon_;
};

}  // namespace velmora
