#pragma once
// UsbSession, the usb transport: plain TCP port forwarding through usbmuxd. A
// PortForwarder listens on 127.0.0.1 at the proxy port and forwards every connection,
// byte for byte, to the same port on the phone; no multiplexing and no local SOCKS5
// server of the application's own, so capture goes on as soon as it listens. It has no
// recovery of its own. Main queue only.
#include <memory>

#include "app/connection/TransportSession.h"
#include "app/transport/PortForwarder.h"

namespace velmora {

class UsbSession final : public TransportSession {
 public:
  UsbSession() = default;
  TransportMode mode() const override { return TransportMode::usb; }
  std::shared_ptr<MuxForwarder> muxForwarder() const override { return nullptr; }
  std::optional<TransportCounters> counters() const override;
  std::string description() const override;

  const std::shared_ptr<PortForwarder>& forwarder() const { return forwarder_; }

 private:
  void begin() override;
  void end(std::function<void()> stopped) override;

  std::shared_ptr<PortForwarder> forwarder_;
};

}  // namespace velmora
