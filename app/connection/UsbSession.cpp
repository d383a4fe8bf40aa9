/*
 * Runs the usb transport on one PortForwarder, kept in forwarder_ only once it listens, so
 * counters() and description() take a set pointer to mean forwarding.
 */
#include "app/connection/UsbSession.h"

#include <string>

namespace velmora {

void UsbSession::begin() {
  const auto context = this->context();
  if (!context->device()) return;
  const std::uint16_t port = context->proxyPort();
  auto forwarder =
      PortForwarder::create(context->device()->id, port, context->environment().usbmux);
  if (!forwarder->start(port)) {
    report(SessionStartFailed{"Cannot listen on port " + std::to_string(port)});
    return;
  }
  // A forwarder that failed to start never gets here, so forwarder_ stays as it was.
  forwarder_ = std::move(forwarder);
  report(SessionForwarding{.upAtOnce = true});
}

void UsbSession::end(std::function<void()> stopped) {
  // Emptied before stop() runs, so a repeated end() finds null and just calls stopped.
  if (auto forwarder = std::exchange(forwarder_, nullptr)) forwarder->stop();
  stopped();
}

std::optional<TransportCounters> UsbSession::counters() const {
  if (!forwarder_) return std::nullopt;
  return TransportCounters{forwarder_->activeConnections(), forwarder_->totalConnections(),
                           forwarder_->totalBytes()};
}

std::string UsbSession::description() const {
  return forwarder_ ? "usb: forwarding the proxy port to the phone" : "usb: not forwarding";
}

}  // namespace velmora
