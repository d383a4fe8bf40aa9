#include "app/connection/DialInSession.h"

namespace velmora {

void DialInSession::makeDialInChannels() {
  const auto context = this->context();
  port_ = context->proxyPort();
  // Pairing and channel lines belong in the application log with the rest of the connection.
  const auto log = [sink = logSink()](const std::string& text) { sink("[MuxClient] " + text); };
  auto tcp = MuxClient::createDialIn(MuxChannelType::tcp, log);
  auto udp = MuxClient::createDialIn(MuxChannelType::udp, log);
  auto forwarder = context->makeMuxForwarder({tcp}, udp);
  tcp->setOnStateChange([weak = weakSelf<DialInSession>(),
                         weakClient = std::weak_ptr<MuxClient>(tcp),
                         main = mainQueue()](const MuxTransportState& state) {
    main->async([weak, weakClient, state] {
      if (auto self = weak.lock()) self->dialInChannelStateChanged(state, weakClient.lock());
    });
  });
  udp->setOnStateChange([weak = weakSelf<DialInSession>(),
                         weakClient = std::weak_ptr<MuxClient>(udp),
                         main = mainQueue()](const MuxTransportState& state) {
    main->async([weak, weakClient, state] {
      if (auto self = weak.lock()) self->dialInUDPChannelStateChanged(state, weakClient.lock());
    });
  });
  reverseClientT_ = std::move(tcp);
  reverseClientU_ = std::move(udp);
  muxForwarder_ = std::move(forwarder);
}

void DialInSession::dialInChannelStateChanged(const MuxTransportState& state,
                                              const std::shared_ptr<MuxClient>& reporter) {
  // A client of an earlier connection may still have reports on the way.
  if (!reporter || reporter != reverseClientT_) return;
  const auto context = this->context();
  if (!context) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      if (peerToPeer_) report(SessionPeerFound{true});
      report(SessionChannelUp{});
      report(SessionServeProxy{port_});
      break;
    case MuxTransportState::Kind::cancelled:
    case MuxTransportState::Kind::failed:
      // The phone dials in again: the listeners stay, and no countdown starts.
      if (!context->sessionWantsUp()) break;
      if (peerToPeer_) report(SessionPeerFound{false});
      report(SessionChannelLost{ChannelRecovery::phoneDialsIn});
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
      break;
  }
}

void DialInSession::dialInUDPChannelStateChanged(const MuxTransportState& state,
                                                 const std::shared_ptr<MuxClient>& reporter) {
  if (!reporter || reporter != reverseClientU_) return;
  const auto context = this->context();
  if (!context) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      log(tag_ + " UDP channel ready");
      break;
    case MuxTransportState::Kind::cancelled:
    case MuxTransportState::Kind::failed:
      // Only the phone can dial it again; its listener stays, and so does capture.
      if (context->sessionWantsUp()) {
        log(tag_ + " UDP channel down, waiting for the phone to dial it again");
      }
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
      break;
  }
}

void DialInSession::stopDialInChannels(std::function<void()> stopped) {
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) {
    forwarder->stop(std::move(stopped));
  } else {
    stopped();
  }
  if (auto client = std::exchange(reverseClientT_, nullptr)) client->cancel();
  if (auto client = std::exchange(reverseClientU_, nullptr)) client->cancel();
}

}  // namespace velmora
