// The two USB transports: plain port forwarding (usb) and the two usbmuxd-tunnelled
// mux channels (usbMux) with their growing reconnect delay.
#include <cstdio>

#include "app/connection/AppModel.h"

namespace velmora {

// Here the transport counts as ready as soon as the local port listens, so capture is requested
// directly, without the state reports that the mux channels go through.
void AppModel::startUSB() {
  if (!device_) return;
  const std::uint16_t port = proxyPort();
  auto forwarder = PortForwarder::create(device_->id, port, mux_);
  // The forwarder stays local until it has started, so a failure leaves forwarder_ and the ready
  // flags untouched.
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
  // Set before any channel is up; transportReady_ follows when the TCP channel reports ready.
  assign(Property::isForwarding, isForwarding_, true);
  assign(Property::error, error_, std::nullopt);
  startMuxStatsTimer();
  buildUSBMuxChannels(port);
}

// Serves the first start and each reconnect. Only the TCP channel gets a state handler, so it
// alone decides readiness and recovery; the UDP channel just runs beside it.
void AppModel::buildUSBMuxChannels(std::uint16_t port) {
  if (!device_) return;
  auto channelLog = [sink = environment_.log](const std::string& text) {
    sink("[MuxFDClient] " + text);
  };
  auto tcp = MuxFDClient::create(MuxChannelType::tcp, device_->id, phoneTCPPort, channelLog, mux_);
  auto udp = MuxFDClient::create(MuxChannelType::udp, device_->id, phoneUDPPort, channelLog, mux_);
  auto forwarder = makeMuxForwarder({tcp}, udp);
  // Installed before start so that no early report is missed. It holds its own client weakly to
  // avoid a cycle, and hops to the main queue, where the report is handled after this method has
  // stored the new client in muxFDClientT_.
  tcp->setOnStateChange([weak = weak_from_this(), weakClient = std::weak_ptr<MuxFDClient>(tcp),
                         main = environment_.mainQueue, port](const MuxTransportState& state) {
    main->async([weak, weakClient, state, port] {
      auto self = weak.lock();
      if (!self) return;
      self->mainChannelStateChanged(state, port, weakClient.lock());
    });
  });
  tcp->start();
  udp->start();
  muxFDClientT_ = std::move(tcp);
  muxFDClientU_ = std::move(udp);
  muxForwarder_ = std::move(forwarder);
}

// Ready leads through startLocalProxy and localProxyReady to capture on. Failed turns capture off
// and goes through scheduleReconnect back to buildUSBMuxChannels.
void AppModel::mainChannelStateChanged(const MuxTransportState& state, std::uint16_t port,
                                       const std::shared_ptr<MuxFDClient>& reporter) {
  // A client that was cancelled or replaced may still have reports on the way.
  if (!reporter || reporter != muxFDClientT_) return;
  switch (state.kind) {
    case MuxTransportState::Kind::ready:
      if (reconnectAttempts_ > 0) {
        log("[Reconnect] main channel re-established after " + std::to_string(reconnectAttempts_) +
            " attempt(s)");
      }
      // The next outage starts again with the shortest delay.
      reconnectAttempts_ = 0;
      assign(Property::transportReady, transportReady_, true);
      startLocalProxy(port);
      break;
    case MuxTransportState::Kind::failed:
      assign(Property::transportReady, transportReady_, false);
      if (!sessionWantsUp_) break;
      // Capture goes off first, so traffic does not keep heading for a proxy that is about to
      // stop.
      disableCapture();
      log("[Reconnect] main channel down — capture off (network restored), rebuilding");
      // The countdown ended when the connection came up, so a drop starts a new one, which limits
      // how long the retries go on.
      startConnectCountdown();
      // Empties muxFDClientT_, so another report from the failed client is ignored and one drop
      // schedules one reconnect.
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
  if (auto forwarder = std::exchange(muxForwarder_, nullptr)) forwarder->stop();
  if (auto client = std::exchange(muxFDClientT_, nullptr)) client->cancel();
  if (auto client = std::exchange(muxFDClientU_, nullptr)) client->cancel();
}

void AppModel::scheduleReconnect(std::uint16_t port) {
  cancelTimer(reconnectTimer_);
  // Grows by 2 seconds per attempt up to 10: with 0 attempts made the wait is 2, with 1 it is 4,
  // with 4 it is 10, and with 5 the 12 is cut to 10.
  const double delay = std::min(static_cast<double>(reconnectAttempts_ + 1) * 2.0, 10.0);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", delay);
  log("[Reconnect] next attempt in " + std::string(text) + "s");
  reconnectTimer_ = after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
      [port](AppModel& self) { self.reconnectTick(port); });
}

void AppModel::reconnectTick(std::uint16_t port) {
  reconnectTimer_ = TimerHandle();
  // The session, the mode or the device may have changed during the wait. Nothing is rescheduled
  // here, so a running countdown then ends the session.
  if (!sessionWantsUp_ || transportMode_ != TransportMode::usbMux || !device_) return;
  // Counted before the build, so another failure waits longer and the ready message includes this
  // attempt.
  reconnectAttempts_ += 1;
  buildUSBMuxChannels(port);
}

}  // namespace velmora
