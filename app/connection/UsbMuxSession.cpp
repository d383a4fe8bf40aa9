// The usbMux transport: the two usbmuxd-tunnelled mux channels. A lost TCP channel takes
// both down and the model rebuilds both; a lost UDP channel is rebuilt alone, with the same
// growing delay, under the forwarder's one UDP conduit, so that UDP relays already running
// carry on over the new channel and capture stays on.
#include "app/connection/UsbMuxSession.h"

#include <string>

namespace velmora {

void UsbMuxSession::begin() {
  const auto context = this->context();
  if (!context->device()) return;
  port_ = context->proxyPort();
  report(SessionForwarding{});
  buildUSBMuxChannels();
}

bool UsbMuxSession::rebuild() {
  return buildUSBMuxChannels();
}

bool UsbMuxSession::buildUSBMuxChannels() {
  const auto context = this->context();
  if (!context || !context->device()) return false;
  auto tcp = makeUSBMuxClient(*context, MuxChannelType::tcp, phoneTCPPort,
                              &UsbMuxSession::mainChannelStateChanged);
  auto udp = makeUSBMuxClient(*context, MuxChannelType::udp, phoneUDPPort,
                              &UsbMuxSession::udpChannelStateChanged);
  auto udpConduit = std::make_shared<ReplaceableConduit>(udp);
  auto forwarder = context->makeMuxForwarder({tcp}, udpConduit);
  tcp->start();
  udp->start();
  muxFDClientT_ = std::move(tcp);
  muxFDClientU_ = std::move(udp);
  muxUDPConduit_ = std::move(udpConduit);
  muxForwarder_ = std::move(forwarder);
  // The fresh UDP channel is a first try of its own.
  udpRebuild_.reset();
  return true;
}

std::shared_ptr<MuxFDClient> UsbMuxSession::makeUSBMuxClient(
    const TransportContext& context, MuxChannelType type, std::uint16_t phonePort,
    void (UsbMuxSession::*onState)(const MuxTransportState&, const std::shared_ptr<MuxFDClient>&)) {
  const auto& environment = context.environment();
  auto channelLog = [sink = environment.log](const std::string& text) {
    sink("[MuxFDClient] " + text);
  };
  auto client =
      MuxFDClient::create(type, context.device()->id, phonePort, channelLog, environment.usbmux);
  client->setOnStateChange([weak = weakSelf<UsbMuxSession>(),
                            weakClient = std::weak_ptr<MuxFDClient>(client), main = mainQueue(),
                            onState](const MuxTransportState& state) {
    main->async([weak, weakClient, state, onState] {
      if (auto self = weak.lock()) ((*self).*onState)(state, weakClient.lock());
    });
  });
  return client;
}

void UsbMuxSession::mainChannelStateChanged(const MuxTransportState& state,
                                            const std::shared_ptr<MuxFDClient>& reporter) {
  // A client that was cancelled or replaced may still have reports on the way.
  if (!reporter || reporter != muxFDClientT_) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      report(SessionChannelUp{});
      report(SessionServeProxy{port_});
      break;
    case MuxTransportState::Kind::failed: {
      const auto context = this->context();
      if (!context) break;
      report(SessionChannelLost{ChannelRecovery::rebuildAfterDelay});
      // Both channels go; the model builds them again after its delay.
      if (context->sessionWantsUp()) stopMuxChannels();
      break;
    }
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
    case MuxTransportState::Kind::cancelled:
      break;
  }
}

void UsbMuxSession::stopMuxChannels() {
  udpRebuild_.cancel();
  muxUDPConduit_.reset();
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) forwarder->stop();
  if (auto client = std::exchange(muxFDClientT_, nullptr)) client->cancel();
  if (auto client = std::exchange(muxFDClientU_, nullptr)) client->cancel();
}

void UsbMuxSession::udpChannelStateChanged(const MuxTransportState& state,
                                           const std::shared_ptr<MuxFDClient>& reporter) {
  // Reports of a replaced or stopped UDP channel change nothing.
  if (!reporter || reporter != muxFDClientU_) return;
  const auto context = this->context();
  if (!context) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      udpRebuild_.reestablished(logSink(), "UDP channel");
      break;
    case MuxTransportState::Kind::failed:
      if (!context->sessionWantsUp()) break;
      log("[Reconnect] UDP channel down — capture stays on, rebuilding it");
      scheduleUDPReconnect();
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
    case MuxTransportState::Kind::cancelled:
      break;
  }
}

void UsbMuxSession::scheduleUDPReconnect() {
  udpRebuild_.schedule(
      *mainQueue(), logSink(), "UDP channel ",
      [weak = weakSelf<UsbMuxSession>(), lost = std::weak_ptr<MuxFDClient>(muxFDClientU_)] {
        if (auto self = weak.lock()) self->udpReconnectTick(lost.lock());
      });
}

void UsbMuxSession::udpReconnectTick(const std::shared_ptr<MuxFDClient>& lost) {
  udpRebuild_.fired();
  const auto context = this->context();
  // A rebuild of both channels, or a stop, has come first.
  if (!context || !context->sessionWantsUp() || context->transportMode() != mode() ||
      !context->device() || !lost || lost != muxFDClientU_ || !muxUDPConduit_) {
    return;
  }
  udpRebuild_.counted();
  auto udp = makeUSBMuxClient(*context, MuxChannelType::udp, phoneUDPPort,
                              &UsbMuxSession::udpChannelStateChanged);
  muxUDPConduit_->replace(udp);
  muxFDClientU_ = udp;
  udp->start();
}

void UsbMuxSession::end(std::function<void()> stopped) {
  udpRebuild_.reset();
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) {
    forwarder->stop(std::move(stopped));
  } else {
    stopped();
  }
  if (auto client = std::exchange(muxFDClientT_, nullptr)) client->cancel();
  if (auto client = std::exchange(muxFDClientU_, nullptr)) client->cancel();
  muxUDPConduit_.reset();
}

std::string UsbMuxSession::description() const {
  std::string text = "usbMux: ";
  text += muxFDClientT_ ? "channels to phone ports 1090 and 1091" : "no channels";
  if (udpRebuild_.pending()) {
    text += ", UDP channel rebuild " + std::to_string(udpRebuild_.attempts() + 1) + " pending";
  }
  return text;
}

}  // namespace velmora
