#pragma once
// DialInSession: what the two dial-in transports (awdlMux and hotspot) share. The phone
// dials in to this computer's listeners; each listener hands its connection to one of two
// dial-in MuxClients, the TCP channel and the UDP channel (which rides on a TCP connection
// in these modes), under one forwarder. A lost channel comes back when the phone dials in
// again: the listeners stay, capture goes off while the TCP channel is down, and no
// countdown starts. The subclasses make the listeners. Main queue only.
#include <cstdint>
#include <memory>
#include <string>

#include "app/connection/TransportSession.h"
#include "app/transport/MuxClient.h"

namespace velmora {

class DialInSession : public TransportSession {
 public:
  std::shared_ptr<MuxForwarder> muxForwarder() const override { return muxForwarder_; }

  // The TCP channel's report; acts only while `reporter` is reverseClientT.
  void dialInChannelStateChanged(const MuxTransportState& state,
                                 const std::shared_ptr<MuxClient>& reporter);
  // The UDP channel's report; acts only while `reporter` is reverseClientU. The phone dials
  // a lost one again; only logged, capture stays on.
  void dialInUDPChannelStateChanged(const MuxTransportState& state,
                                    const std::shared_ptr<MuxClient>& reporter);

  const std::shared_ptr<MuxClient>& reverseClientT() const { return reverseClientT_; }
  const std::shared_ptr<MuxClient>& reverseClientU() const { return reverseClientU_; }

 protected:
  // `tag` begins the UDP channel's lines ("[ReverseAWDL]", "[Hotspot]"); a peer-to-peer
  // mode also reports its peer found and lost.
  DialInSession(std::string tag, bool peerToPeer) : tag_(std::move(tag)), peerToPeer_(peerToPeer) {}
  // The two channels under a new forwarder, not started: each waits for a connection.
  void makeDialInChannels();
  // Stops the forwarder (`stopped` once it has let go of the proxy port) and cancels both
  // channels.
  void stopDialInChannels(std::function<void()> stopped);

 private:
  const std::string tag_;
  const bool peerToPeer_;
  std::uint16_t port_ = 0;
  std::shared_ptr<MuxForwarder> muxForwarder_;
  std::shared_ptr<MuxClient> reverseClientT_;
  std::shared_ptr<MuxClient> reverseClientU_;
};

}  // namespace velmora
