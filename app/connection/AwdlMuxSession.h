#pragma once
// AwdlMuxSession, the awdlMux transport: this computer advertises two Bonjour services
// over the peer-to-peer links, "_qxrevt._tcp" for the TCP channel and "_qxrevu._tcp" for
// the UDP channel, both as "VelmoraMac", and the phone dials in. Linux has no AWDL: the
// peer-to-peer links are the interfaces whose names begin with a user-set prefix ("awdl"
// by default), and each listener has one socket bound to each of them. Main queue only.
#include <functional>
#include <memory>
#include <string>

#include "app/connection/DialInSession.h"
#include "platform/Listener.h"
#include "platform/discovery/ServiceDiscovery.h"

namespace velmora {

class AwdlMuxSession final : public DialInSession {
 public:
  AwdlMuxSession() : DialInSession("[ReverseAWDL]", true) {}
  TransportMode mode() const override { return TransportMode::awdlMux; }
  std::string description() const override;

  const std::shared_ptr<Listener>& reverseListenerT() const { return reverseListenerT_; }
  const std::shared_ptr<Listener>& reverseListenerU() const { return reverseListenerU_; }

 private:
  void begin() override;
  void end(std::function<void()> stopped) override;
  std::shared_ptr<Listener> makeReverseListener(
      const std::string& type, const std::string& name,
      std::function<void(std::shared_ptr<Connection>)> onConnection,
      std::shared_ptr<DiscoveryHandle>& advertisement);
  void advertiseReverse(const std::shared_ptr<Listener>& listener, const std::string& type,
                        const std::string& name, std::uint16_t port);

  std::shared_ptr<Listener> reverseListenerT_;
  std::shared_ptr<Listener> reverseListenerU_;
  // The advertisements of the two listeners.
  std::shared_ptr<DiscoveryHandle> reverseAdvertT_;
  std::shared_ptr<DiscoveryHandle> reverseAdvertU_;
};

}  // namespace velmora
