/*
 * Obtains a descriptor connected to a device port and hands it to the inherited carrier. start()
 * posts connect() to the carrier's queue; connect() moves the state from idle to connecting, then
 * either passes the socket to carry() or ends in failed.
 */
#include "app/transport/MuxFDClient.h"

#include <string>

namespace velmora {

std::shared_ptr<MuxFDClient> MuxFDClient::create(MuxChannelType channelType, int64_t deviceID,
                                                 uint16_t port, Log log,
                                                 std::shared_ptr<USBMux> usbmux) {
  return std::shared_ptr<MuxFDClient>(
      new MuxFDClient(channelType, deviceID, port, std::move(log), std::move(usbmux)));
}

MuxFDClient::MuxFDClient(MuxChannelType channelType, int64_t deviceID, uint16_t port, Log log,
                         std::shared_ptr<USBMux> usbmux)
    : MuxFDCarrier(channelType, std::move(log), "velmora.mux.fdclient"),
      deviceID_(deviceID),
      port_(port),
      usbmux_(std::move(usbmux)) {}

void MuxFDClient::start() {
  queue_->async(
      [self = std::static_pointer_cast<MuxFDClient>(shared_from_this())] { self->connect(); });
}

void MuxFDClient::connect() {
  // A repeated start() finds the state no longer idle and does nothing, so one client makes at
  // most one connection.
  if (state().kind != State::Kind::idle) return;
  setState(State::connecting());
  UniqueFd socket = usbmux_->connect(deviceID_, port_);
  if (!socket) {
    log_("usbmuxd Connect to device " + std::to_string(deviceID_) + ":" + std::to_string(port_) +
         " failed");
    setState(State::failed(AsyncFDError::closed()));
    return;
  }
  // The move gives up ownership of the descriptor here.
  carry(std::move(socket));
}

}  // namespace velmora
