// The awdl transport: browse the phone's two services and dial its channels over the
// peer-to-peer link they were seen on.
#include "app/connection/AwdlSession.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr const char* phoneServiceName = "Velmora";
constexpr const char* phoneTCPService = "_velmoramux._tcp";
constexpr const char* phoneUDPService = "_velmoramux._udp";
constexpr std::size_t fwdMuxTCPChannels = 2;
// A lost channel is dialled again this long after it went down.
constexpr std::chrono::seconds fwdMuxRedialDelay{1};

}  // namespace

void AwdlSession::begin() {
  const std::uint16_t port = context()->proxyPort();
  report(SessionForwarding{});
  fwdMuxBrowserT_ = makeMuxBrowser(phoneTCPService, port, true);
  fwdMuxBrowserU_ = makeMuxBrowser(phoneUDPService, port, false);
}

std::shared_ptr<DiscoveryHandle> AwdlSession::makeMuxBrowser(const std::string& type,
                                                             std::uint16_t port, bool tcp) {
  const auto discovery = context()->environment().discovery;
  if (!discovery) return nullptr;
  const std::string tag = tcp ? "T" : "U";
  const auto sink = logSink();
  const std::weak_ptr<AwdlSession> weak = weakSelf<AwdlSession>();
  return discovery->browse(
      type, "",
      [sink, tag](const DiscoveryState& state) {
        sink("[FwdMux-Browser-" + tag + "] state=" + state.toString());
      },
      [sink, tag, weak, main = mainQueue(), port, tcp](const std::vector<BrowseResult>& results) {
        std::vector<std::string> descriptions;
        descriptions.reserve(results.size());
        for (const auto& r : results) descriptions.push_back(r.description());
        std::sort(descriptions.begin(), descriptions.end());
        std::string joined;
        for (std::size_t i = 0; i < descriptions.size(); ++i) {
          if (i) joined += "; ";
          joined += descriptions[i];
        }
        sink("[FwdMux-Browser-" + tag + "] results=" + std::to_string(results.size()) + " [" +
             joined + "]");
        main->async([weak, results, port, tcp] {
          if (auto self = weak.lock()) self->handleBrowseResults(results, port, tcp);
        });
      });
}

std::optional<AwdlSession::BoundService> AwdlSession::findPhone(
    const std::vector<BrowseResult>& results) const {
  const std::string prefix = peerToPeerPrefix();
  for (const auto& r : results) {
    if (r.service.name != phoneServiceName) continue;
    for (const auto& i : r.interfaces) {
      if (i.name.starts_with(prefix)) return BoundService{r.service, i.name};
    }
  }
  return std::nullopt;
}

void AwdlSession::handleBrowseResults(const std::vector<BrowseResult>& results, std::uint16_t port,
                                      bool tcp) {
  // Results of a browser that a stop or a new connection has replaced.
  if (!(tcp ? fwdMuxBrowserT_ : fwdMuxBrowserU_)) return;
  (tcp ? fwdMuxResultsT_ : fwdMuxResultsU_) = results;
  // Both sets are looked at again: after a teardown that one service caused, the
  // other's endpoint must come back from its last set, not wait for a change of it.
  evaluateBrowseResults(port, true);
  evaluateBrowseResults(port, false);
}

void AwdlSession::evaluateBrowseResults(std::uint16_t port, bool tcp) {
  const auto context = this->context();
  if (!context) return;
  const auto phone = findPhone(tcp ? fwdMuxResultsT_ : fwdMuxResultsU_);
  if (!phone) {
    report(SessionPeerFound{false});
    if (!context->transportReady() && !fwdMuxDialed_) {
      (tcp ? fwdMuxTcpEndpoint_ : fwdMuxUdpEndpoint_).reset();
      return;
    }
    // Browsing goes on: a service that comes back is dialled afresh.
    teardownFwdMux();
    report(SessionChannelLost{ChannelRecovery::sessionRedials});
    return;
  }
  if (tcp) {
    fwdMuxTcpEndpoint_ = phone;
    fwdMuxIface_ = phone->interfaceName;
  } else {
    fwdMuxUdpEndpoint_ = phone;
  }
  dialFwdMux(port);
}

void AwdlSession::dialFwdMux(std::uint16_t port) {
  if (fwdMuxDialed_ || !fwdMuxTcpEndpoint_ || !fwdMuxUdpEndpoint_) return;
  const auto context = this->context();
  if (!context) return;
  fwdMuxDialed_ = true;
  report(SessionPeerFound{true});
  const auto discovery = context->environment().discovery;
  const auto sink = logSink();
  // Each dial looks the service up again on its interface: the phone's address may
  // have changed since it was first seen.
  auto makeClient = [&](MuxChannelType type, const BoundService& at, bool tcp, std::string tag) {
    MuxClient::EndpointLookup lookup = [discovery, at](MuxClient::LookupCompletion done) {
      discovery->resolve(at.service, at.interfaceName, IPVersion::any, std::move(done));
    };
    return MuxClient::createLookingUp(
        type, at.service.toString() + " on " + at.interfaceName, std::move(lookup),
        makeFwdMuxParameters(tcp),
        [sink, tag = std::move(tag)](const std::string& text) { sink(tag + text); });
  };
  std::vector<std::shared_ptr<MuxClient>> clients;
  for (std::size_t i = 0; i < fwdMuxTCPChannels; ++i) {
    clients.push_back(makeClient(MuxChannelType::tcp, *fwdMuxTcpEndpoint_, true,
                                 "[FwdMux-T" + std::to_string(i + 1) + "] "));
  }
  auto udp = makeClient(MuxChannelType::udp, *fwdMuxUdpEndpoint_, false, "[FwdMux-U] ");
  MuxForwarder::ConduitList conduits(clients.begin(), clients.end());
  auto forwarder = context->makeMuxForwarder(std::move(conduits), udp);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    clients[i]->setOnStateChange([weak = weakSelf<AwdlSession>(),
                                  weakClient = std::weak_ptr<MuxClient>(clients[i]),
                                  main = mainQueue(), i, port](const MuxTransportState& state) {
      main->async([weak, weakClient, state, i, port] {
        auto self = weak.lock();
        auto client = weakClient.lock();
        if (self && client) self->fwdMuxChannelStateChanged(state, client, i, port);
      });
    });
  }
  udp->setOnStateChange([weak = weakSelf<AwdlSession>(), weakClient = std::weak_ptr<MuxClient>(udp),
                         main = mainQueue()](const MuxTransportState& state) {
    main->async([weak, weakClient, state] {
      auto self = weak.lock();
      auto client = weakClient.lock();
      if (self && client) self->fwdMuxUDPChannelStateChanged(state, client);
    });
  });
  fwdMuxClientsT_ = clients;
  fwdMuxClientU_ = udp;
  fwdMuxReadyT_.clear();
  muxForwarder_ = std::move(forwarder);
  log("[FwdMux] dialing " + std::to_string(clients.size()) + " physical AWDL T-channel(s)");
  for (const auto& c : clients) c->start();
  udp->start();
}

NetworkParameters AwdlSession::makeFwdMuxParameters(bool tcp) const {
  NetworkParameters p = tcp ? NetworkParameters::tcp() : NetworkParameters::udp();
  if (tcp) p.noDelay = true;
  // Bound to the peer-to-peer link the service was seen on (SO_BINDTODEVICE): that
  // also keeps the channels off every other interface kind.
  if (fwdMuxIface_) p.requiredInterface = *fwdMuxIface_;
  return p;
}

void AwdlSession::fwdMuxChannelStateChanged(const MuxTransportState& state,
                                            const std::shared_ptr<MuxClient>& client,
                                            std::size_t index, std::uint16_t port) {
  if (!fwdMuxDialed_ || index >= fwdMuxClientsT_.size() || fwdMuxClientsT_[index] != client) {
    return;
  }
  const auto context = this->context();
  if (!context) return;
  const std::string total = std::to_string(fwdMuxClientsT_.size());
  const auto i = static_cast<std::int64_t>(index);
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      fwdMuxReadyT_.insert(i);
      report(SessionChannelUp{});
      log("[FwdMux] T" + std::to_string(index + 1) + " ready (" +
          std::to_string(fwdMuxReadyT_.size()) + "/" + total + ")");
      // A service that vanished and came back quickly finds the forwarder of the torn-down
      // dial still on the proxy port: listen once that one has let it go.
      if (fwdMuxStopsPending_ > 0) {
        fwdMuxDeferredProxyPort_ = port;
      } else {
        report(SessionServeProxy{port});
      }
      break;
    case MuxTransportState::Kind::cancelled:
    case MuxTransportState::Kind::failed:
      fwdMuxReadyT_.erase(i);
      log("[FwdMux] T" + std::to_string(index + 1) + " down (" +
          std::to_string(fwdMuxReadyT_.size()) + "/" + total + " remain)");
      if (fwdMuxReadyT_.empty()) report(SessionChannelLost{ChannelRecovery::sessionRedials});
      if (context->sessionWantsUp()) {
        after<AwdlSession>(fwdMuxRedialDelay, [weakClient = std::weak_ptr<MuxClient>(client),
                                               index](AwdlSession& self) {
          if (auto c = weakClient.lock()) self.redialFwdMuxChannel(c, index);
        });
      }
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
      break;
  }
}

void AwdlSession::redialFwdMuxChannel(const std::shared_ptr<MuxClient>& client, std::size_t index) {
  const auto context = this->context();
  if (!context || !context->sessionWantsUp() || !fwdMuxDialed_ || index >= fwdMuxClientsT_.size() ||
      fwdMuxClientsT_[index] != client || fwdMuxReadyT_.count(static_cast<std::int64_t>(index))) {
    return;
  }
  client->start();
}

void AwdlSession::fwdMuxUDPChannelStateChanged(const MuxTransportState& state,
                                               const std::shared_ptr<MuxClient>& client) {
  if (!fwdMuxDialed_ || client != fwdMuxClientU_) return;
  const auto context = this->context();
  if (!context) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      log("[FwdMux] U ready");
      break;
    case MuxTransportState::Kind::cancelled:
    case MuxTransportState::Kind::failed:
      // The TCP channels and capture stay as they are.
      if (!context->sessionWantsUp()) break;
      log("[FwdMux] U down, redialling in 1s");
      after<AwdlSession>(fwdMuxRedialDelay,
                         [weakClient = std::weak_ptr<MuxClient>(client)](AwdlSession& self) {
                           if (auto c = weakClient.lock()) self.redialFwdMuxUDPChannel(c);
                         });
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
      break;
  }
}

void AwdlSession::redialFwdMuxUDPChannel(const std::shared_ptr<MuxClient>& client) {
  const auto context = this->context();
  if (!context || !context->sessionWantsUp() || !fwdMuxDialed_ || client != fwdMuxClientU_) return;
  client->start();
}

void AwdlSession::teardownFwdMux() {
  fwdMuxDialed_ = false;
  fwdMuxDeferredProxyPort_.reset();
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) {
    ++fwdMuxStopsPending_;
    forwarder->stop([weak = weakSelf<AwdlSession>(), main = mainQueue()] {
      main->async([weak] {
        if (auto self = weak.lock()) self->fwdMuxForwarderStopped();
      });
    });
  }
  for (const auto& client : std::exchange(fwdMuxClientsT_, {})) client->cancel();
  if (auto client = std::exchange(fwdMuxClientU_, nullptr)) client->cancel();
  fwdMuxReadyT_.clear();
  fwdMuxTcpEndpoint_.reset();
  fwdMuxUdpEndpoint_.reset();
}

void AwdlSession::fwdMuxForwarderStopped() {
  if (fwdMuxStopsPending_ > 0) --fwdMuxStopsPending_;
  if (fwdMuxStopsPending_ > 0 || !fwdMuxDeferredProxyPort_) return;
  const std::uint16_t port = *std::exchange(fwdMuxDeferredProxyPort_, std::nullopt);
  const auto context = this->context();
  if (context && fwdMuxDialed_ && context->transportReady() && context->sessionWantsUp()) {
    report(SessionServeProxy{port});
  }
}

void AwdlSession::end(std::function<void()> stopped) {
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) {
    forwarder->stop(std::move(stopped));
  } else {
    stopped();
  }
  // Cancel hops onto each client's own queue.
  for (const auto& client : std::exchange(fwdMuxClientsT_, {})) client->cancel();
  if (auto client = std::exchange(fwdMuxClientU_, nullptr)) client->cancel();
  fwdMuxReadyT_.clear();
  if (auto browser = std::exchange(fwdMuxBrowserT_, nullptr)) browser->cancel();
  if (auto browser = std::exchange(fwdMuxBrowserU_, nullptr)) browser->cancel();
  fwdMuxResultsT_.clear();
  fwdMuxResultsU_.clear();
  fwdMuxTcpEndpoint_.reset();
  fwdMuxUdpEndpoint_.reset();
  fwdMuxIface_.reset();
  fwdMuxDialed_ = false;
  fwdMuxDeferredProxyPort_.reset();
}

std::string AwdlSession::description() const {
  if (!fwdMuxDialed_) {
    return std::string("awdl: browsing, TCP service ") +
           (fwdMuxTcpEndpoint_ ? "seen" : "not seen") + ", UDP service " +
           (fwdMuxUdpEndpoint_ ? "seen" : "not seen");
  }
  return "awdl: dialled over " + fwdMuxIface_.value_or("?") + ", " +
         std::to_string(fwdMuxReadyT_.size()) + "/" + std::to_string(fwdMuxClientsT_.size()) +
         " TCP channels ready";
}

}  // namespace velmora
