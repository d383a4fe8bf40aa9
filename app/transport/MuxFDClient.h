#pragma once
// One mux channel over a usbmuxd-tunnelled socket to a port of the phone: the
// usbmuxd connect step in front of the carrier over a connected descriptor.
//
// Owner: connection control, one client per connection attempt (never restarted).
// Queue: the carrier's dedicated serial queue "velmora.mux.fdclient", which also
// runs the blocking usbmuxd connect. The rest is MuxFDCarrier's.
#include <cstdint>
#include <memory>

#include "app/transport/MuxFDCarrier.h"
#include "app/transport/USBMux.h"

namespace velmora {

class MuxFDClient : public MuxFDCarrier {
 public:
  static std::shared_ptr<MuxFDClient> create(MuxChannelType channelType, int64_t deviceID,
                                             uint16_t port, Log log,
                                             std::shared_ptr<USBMux> usbmux = USBMux::shared());

  // On the queue: asks usbmuxd for the socket (blocking the queue), then runs the channel.
  void start();

  int64_t deviceID() const { return deviceID_; }
  uint16_t port() const { return port_; }

 private:
  MuxFDClient(MuxChannelType channelType, int64_t deviceID, uint16_t port, Log log,
              std::shared_ptr<USBMux> usbmux);
  void connect();

  const int64_t deviceID_;
  const uint16_t port_;
  const std::shared_ptr<USBMux> usbmux_;
};

}  // namespace velmora
