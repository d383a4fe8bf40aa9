#pragma once
// AwdlSession, the awdl transport: this computer browses for the phone's two Bonjour
// services, "_velmoramux._tcp" for TCP channels and "_velmoramux._udp" for the UDP channel,
// instance "Velmora". When both are seen on a peer-to-peer link it dials two TCP channels
// and one UDP channel bound to that link, dials each lost channel again a second later,
// and tears everything down when the phone's service goes (browsing on, to dial afresh).
// Linux has no AWDL: the peer-to-peer links are the interfaces whose names begin with a
// user-set prefix ("awdl" by default). Main queue only.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/connection/TransportSession.h"
#include "app/transport/MuxClient.h"
#include "platform/NetworkEndpoint.h"
#include "platform/discovery/ServiceDiscovery.h"

namespace velmora {

class AwdlSession final : public TransportSession {
 public:
  // A discovered service as this transport dials it: on one interface.
  struct BoundService {
    ServiceName service;
    std::string interfaceName;
    friend bool operator==(const BoundService&, const BoundService&) = default;
  };

  AwdlSession() = default;
  TransportMode mode() const override { return TransportMode::awdl; }
  std::shared_ptr<MuxForwarder> muxForwarder() const override { return muxForwarder_; }
  std::string description() const override;

  // Each browser's whole result set; both sets are looked at on every change.
  void handleBrowseResults(const std::vector<BrowseResult>& results, std::uint16_t port, bool tcp);
  // A TCP channel's report; acts only while `client` is the dialled channel at `index`.
  void fwdMuxChannelStateChanged(const MuxTransportState& state,
                                 const std::shared_ptr<MuxClient>& client, std::size_t index,
                                 std::uint16_t port);
  // The UDP channel's report; acts only while `client` is fwdMuxClientU. A lost one is
  // redialled after the same second as a TCP channel.
  void fwdMuxUDPChannelStateChanged(const MuxTransportState& state,
                                    const std::shared_ptr<MuxClient>& client);

  const std::vector<std::shared_ptr<MuxClient>>& fwdMuxClientsT() const { return fwdMuxClientsT_; }
  const std::shared_ptr<MuxClient>& fwdMuxClientU() const { return fwdMuxClientU_; }
  const std::set<std::int64_t>& fwdMuxReadyT() const { return fwdMuxReadyT_; }
  bool fwdMuxDialed() const { return fwdMuxDialed_; }
  const std::optional<BoundService>& fwdMuxTcpEndpoint() const { return fwdMuxTcpEndpoint_; }
  const std::optional<BoundService>& fwdMuxUdpEndpoint() const { return fwdMuxUdpEndpoint_; }

 private:
  void begin() override;
  void end(std::function<void()> stopped) override;
  std::shared_ptr<DiscoveryHandle> makeMuxBrowser(const std::string& type, std::uint16_t port,
                                                  bool tcp);
  std::optional<BoundService> findPhone(const std::vector<BrowseResult>& results) const;
  void evaluateBrowseResults(std::uint16_t port, bool tcp);
  void dialFwdMux(std::uint16_t port);
  void redialFwdMuxChannel(const std::shared_ptr<MuxClient>& client, std::size_t index);
  void redialFwdMuxUDPChannel(const std::shared_ptr<MuxClient>& client);
  void teardownFwdMux();
  // A torn-down dial's forwarder has let the proxy port go.
  void fwdMuxForwarderStopped();
  NetworkParameters makeFwdMuxParameters(bool tcp) const;

  std::shared_ptr<MuxForwarder> muxForwarder_;
  std::shared_ptr<DiscoveryHandle> fwdMuxBrowserT_;
  std::shared_ptr<DiscoveryHandle> fwdMuxBrowserU_;
  std::vector<BrowseResult> fwdMuxResultsT_;
  std::vector<BrowseResult> fwdMuxResultsU_;
  // Forwarders of torn-down dials whose port is not yet free, and the proxy port to
  // listen on once they are.
  std::size_t fwdMuxStopsPending_ = 0;
  std::optional<std::uint16_t> fwdMuxDeferredProxyPort_;
  std::optional<BoundService> fwdMuxTcpEndpoint_;
  std::optional<BoundService> fwdMuxUdpEndpoint_;
  std::optional<std::string> fwdMuxIface_;
  bool fwdMuxDialed_ = false;
  std::vector<std::shared_ptr<MuxClient>> fwdMuxClientsT_;
  std::shared_ptr<MuxClient> fwdMuxClientU_;
  std::set<std::int64_t> fwdMuxReadyT_;
};

}  // namespace velmora
