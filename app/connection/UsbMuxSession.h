#pragma once
// UsbMuxSession, the usbMux transport: two usbmuxd-tunnelled mux channels to the phone,
// TCP to port 1090 and UDP to port 1091, each a MuxFDClient, under one forwarder. A lost
// TCP channel takes both down, and the model has both built again after its growing delay;
// a lost UDP channel is built again alone, with a growing delay of its own, under the
// forwarder's one UDP conduit, so that UDP relays already running carry on over the new
// channel and capture stays on. Main queue only.
#include <cstdint>
#include <memory>

#include "app/connection/RebuildBackoff.h"
#include "app/connection/TransportSession.h"
#include "app/transport/MuxFDClient.h"
#include "app/transport/ReplaceableConduit.h"

namespace velmora {

class UsbMuxSession final : public TransportSession {
 public:
  static constexpr std::uint16_t phoneTCPPort = 1090;
  static constexpr std::uint16_t phoneUDPPort = 1091;

  UsbMuxSession() = default;
  TransportMode mode() const override { return TransportMode::usbMux; }
  std::shared_ptr<MuxForwarder> muxForwarder() const override { return muxForwarder_; }
  bool rebuild() override;
  std::string description() const override;

  // The TCP channel's report; acts only while `reporter` is muxFDClientT.
  void mainChannelStateChanged(const MuxTransportState& state,
                               const std::shared_ptr<MuxFDClient>& reporter);
  // The UDP channel's report; acts only while `reporter` is muxFDClientU. A failed UDP
  // channel is rebuilt alone after the growing delay; the TCP channel and capture stay.
  void udpChannelStateChanged(const MuxTransportState& state,
                              const std::shared_ptr<MuxFDClient>& reporter);

  const std::shared_ptr<MuxFDClient>& muxFDClientT() const { return muxFDClientT_; }
  const std::shared_ptr<MuxFDClient>& muxFDClientU() const { return muxFDClientU_; }
  bool udpRebuildPending() const { return udpRebuild_.pending(); }

 private:
  void begin() override;
  void end(std::function<void()> stopped) override;
  bool buildUSBMuxChannels();
  void stopMuxChannels();
  void scheduleUDPReconnect();
  // Rebuilds the UDP channel while `lost` is still muxFDClientU.
  void udpReconnectTick(const std::shared_ptr<MuxFDClient>& lost);
  // A channel to `phonePort` whose states go to `onState` on the main queue.
  std::shared_ptr<MuxFDClient> makeUSBMuxClient(
      const TransportContext& context, MuxChannelType type, std::uint16_t phonePort,
      void (UsbMuxSession::*onState)(const MuxTransportState&,
                                     const std::shared_ptr<MuxFDClient>&));

  std::uint16_t port_ = 0;
  std::shared_ptr<MuxForwarder> muxForwarder_;
  std::shared_ptr<MuxFDClient> muxFDClientT_;
  std::shared_ptr<MuxFDClient> muxFDClientU_;
  // The forwarder's UDP conduit, passing on to muxFDClientU_.
  std::shared_ptr<ReplaceableConduit> muxUDPConduit_;
  // Rebuilds of the UDP channel alone since it was last ready.
  RebuildBackoff udpRebuild_;
};

}  // namespace velmora
