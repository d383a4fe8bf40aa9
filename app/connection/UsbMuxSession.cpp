// The two USB transports: plain port forwarding (usb) and the two usbmuxd-tunnelled
// mux channels (usbMux) with their growing reconnect delay. A lost TCP channel takes both
// down and rebuilds both; a lost UDP channel is rebuilt alone, with the same growing
// delay, under the forwarder's one UDP conduit, so that UDP relays already running carry
// on over the new channel and capture stays on.
#include <algorithm>
#include <cstdio>
#include <string>

#include "app/connection/AppModel.h"

namespace velmora {

namespace {
// The delay before the next rebuild: 2, 4, 6 ... seconds, at most 10.
double rebuildDelay(std::int64_t attempts) {
  return std::min(static_cast<double>(attempts + 1) * 2.0, 10.0);
}

std::chrono::nanoseconds inSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// "2.0", "10.0": the delay as the reconnect lines give it.
std::string delayText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}
}  // namespace

void AppModel::startUSB() {
  if (!device_) return;
  const std::uint16_t port = proxyPort();
  auto forwarder = PortForwarder::create(device_->id, port, mux_);
  if (!forwarder->start(port)) {
    assign(Property::error, error_, "Cannot listen on port " + std::to_string(port));
    return;
  }
  forwarder_ = std::move(forwarder);
  assign(Property::isForwarding, isForwarding_, true);
  assign(Property::transportReady, transportReady_, true);
  assign(Property::error, error_, std::nullopt);
  if (fullCapturePort_) enableCapture(*fullCapturePort_);
  // A timer left from an earlier start would keep polling beside the new one.
  cancelTimer(statsTimer_);
  statsTimer_ = every(std::chrono::seconds(1), [](AppModel& self) { self.pollForwarderStats(); });
}

void AppModel::startUSBMux() {
  if (!device_) return;
  const std::uint16_t port = proxyPort();
  sessionWantsUp_ = true;
  reconnectAttempts_ = 0;
  assign(Property::isForwarding, isForwarding_, true);
  assign(Property::error, error_, std::nullopt);
  startMuxStatsTimer();
  buildUSBMuxChannels(port);
}

void AppModel::buildUSBMuxChannels(std::uint16_t port) {
  if (!device_) return;
  auto tcp =
      makeUSBMuxClient(MuxChannelType::tcp, phoneTCPPort, port, &AppModel::mainChannelStateChanged);
  auto udp =
      makeUSBMuxClient(MuxChannelType::udp, phoneUDPPort, port, &AppModel::udpChannelStateChanged);
  auto udpConduit = std::make_shared<ReplaceableConduit>(udp);
  auto forwarder = makeMuxForwarder({tcp}, udpConduit);
  tcp->start();
  udp->start();
  muxFDClientT_ = std::move(tcp);
  muxFDClientU_ = std::move(udp);
  muxUDPConduit_ = std::move(udpConduit);
  muxForwarder_ = std::move(forwarder);
  // The fresh UDP channel is a first try of its own.
  cancelTimer(udpReconnectTimer_);
  udpReconnectAttempts_ = 0;
}

std::shared_ptr<MuxFDClient> AppModel::makeUSBMuxClient(
    MuxChannelType type, std::uint16_t phonePort, std::uint16_t port,
    void (AppModel::*onState)(const MuxTransportState&, std::uint16_t,
                              const std::shared_ptr<MuxFDClient>&)) {
  auto channelLog = [sink = environment_.log](const std::string& text) {
    sink("[MuxFDClient] " + text);
  };
  auto client = MuxFDClient::create(type, device_->id, phonePort, channelLog, mux_);
  client->setOnStateChange(
      [weak = weak_from_this(), weakClient = std::weak_ptr<MuxFDClient>(client),
       main = environment_.mainQueue, port, onState](const MuxTransportState& state) {
        main->async([weak, weakClient, state, port, onState] {
          if (auto self = weak.lock()) ((*self).*onState)(state, port, weakClient.lock());
        });
      });
  return client;
}

void AppModel::mainChannelStateChanged(const MuxTransportState& state, std::uint16_t port,
                                       const std::shared_ptr<MuxFDClient>& reporter) {
  // A client that was cancelled or replaced may still have reports on the way.
  if (!reporter || reporter != muxFDClientT_) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      logReestablished("main channel", reconnectAttempts_);
      assign(Property::transportReady, transportReady_, true);
      startLocalProxy(port);
      break;
    case MuxTransportState::Kind::failed:
      assign(Property::transportReady, transportReady_, false);
      if (!sessionWantsUp_) break;
      disableCapture();
      log("[Reconnect] main channel down — capture off (network restored), rebuilding");
      startConnectCountdown();
      stopMuxChannels();
      scheduleReconnect(port);
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
    case MuxTransportState::Kind::cancelled:
      break;
  }
}

void AppModel::stopMuxChannels() {
  cancelTimer(udpReconnectTimer_);
  muxUDPConduit_.reset();
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) forwarder->stop();
  if (auto client = std::exchange(muxFDClientT_, nullptr)) client->cancel();
  if (auto client = std::exchange(muxFDClientU_, nullptr)) client->cancel();
}

void AppModel::logReestablished(const char* channel, std::int64_t& attempts) {
  if (attempts > 0) {
    log("[Reconnect] " + std::string(channel) + " re-established after " +
        std::to_string(attempts) + " attempt(s)");
  }
  attempts = 0;
}

void AppModel::scheduleRebuild(TimerHandle& timer, const char* what, std::int64_t attempts,
                               std::function<void(AppModel&)> tick) {
  cancelTimer(timer);
  const double delay = rebuildDelay(attempts);
  log("[Reconnect] next " + std::string(what) + "attempt in " + delayText(delay) + "s");
  timer = after(inSeconds(delay), std::move(tick));
}

void AppModel::scheduleReconnect(std::uint16_t port) {
  scheduleRebuild(reconnectTimer_, "", reconnectAttempts_,
                  [port](AppModel& self) { self.reconnectTick(port); });
}

void AppModel::reconnectTick(std::uint16_t port) {
  reconnectTimer_ = TimerHandle();
  if (!sessionWantsUp_ || transportMode_ != TransportMode::usbMux || !device_) return;
  reconnectAttempts_ += 1;
  buildUSBMuxChannels(port);
}

void AppModel::udpChannelStateChanged(const MuxTransportState& state, std::uint16_t port,
                                      const std::shared_ptr<MuxFDClient>& reporter) {
  // Reports of a replaced or stopped UDP channel change nothing.
  if (!reporter || reporter != muxFDClientU_) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      logReestablished("UDP channel", udpReconnectAttempts_);
      break;
    case MuxTransportState::Kind::failed:
      if (!sessionWantsUp_) break;
      log("[Reconnect] UDP channel down — capture stays on, rebuilding it");
      scheduleUDPReconnect(port);
      break;
    case MuxTransportState::Kind::idle:
    case MuxTransportState::Kind::connecting:
    case MuxTransportState::Kind::cancelled:
      break;
  }
}

void AppModel::scheduleUDPReconnect(std::uint16_t port) {
  scheduleRebuild(udpReconnectTimer_, "UDP channel ", udpReconnectAttempts_,
                  [port, lost = std::weak_ptr<MuxFDClient>(muxFDClientU_)](AppModel& self) {
                    self.udpReconnectTick(port, lost.lock());
                  });
}

void AppModel::udpReconnectTick(std::uint16_t port, const std::shared_ptr<MuxFDClient>& lost) {
  udpReconnectTimer_ = TimerHandle();
  // A rebuild of both channels, or a stop, has come first.
  if (!sessionWantsUp_ || transportMode_ != TransportMode::usbMux || !device_ || !lost ||
      lost != muxFDClientU_ || !muxUDPConduit_) {
    return;
  }
  udpReconnectAttempts_ += 1;
  auto udp =
      makeUSBMuxClient(MuxChannelType::udp, phoneUDPPort, port, &AppModel::udpChannelStateChanged);
  muxUDPConduit_->replace(udp);
  muxFDClientU_ = udp;
  udp->start();
}

}  // namespace velmora
