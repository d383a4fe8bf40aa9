#pragma once
// One mux channel over a network connection: dialled to the phone, adopted from a
// listener, or accepted from a hotspot dial-in that first presents the pairing token.
// Unlike MuxFDClient it can start again after a loss.
//
// Owner: connection control. Queue: a dedicated serial queue "velmora.mux.client"
// owns every field, the connection's handlers and the channel; the proxy blocks on
// it for the two opens. onStateChange runs on a serial queue of its own, in the
// order the states changed.
//
// Hotspot dial-ins: the token is compared in constant time; a dial-in that has not
// presented it within dialInDeadline is dropped, and at most maxWaitingDialIns wait
// at once. The token is never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxChannelType.h"
#include "app/transport/ChannelConduit.h"
#include "app/transport/HotspotPairing.h"
#include "app/transport/MuxTransportState.h"
#include "app/transport/StateReporter.h"
#include "platform/Clock.h"
#include "platform/Connection.h"
#include "platform/SerialQueue.h"

namespace velmora {

class MuxClient : public ChannelConduit<MuxClient> {
 public:
  using State = MuxTransportState;
  using Log = std::function<void(const std::string&)>;

  static constexpr std::chrono::seconds dialInDeadline{10};
  static constexpr size_t maxWaitingDialIns = 8;

  static std::shared_ptr<MuxClient> create(MuxChannelType channelType, NetworkEndpoint endpoint,
                                           NetworkParameters parameters, Log log,
                                           std::shared_ptr<Clock> clock = nullptr);
  // A client that never dials: it takes connections through adopt or acceptDialIn.
  static std::shared_ptr<MuxClient> createDialIn(MuxChannelType channelType, Log log,
                                                 std::shared_ptr<Clock> clock = nullptr);
  // The sink for dial-in clients: "[MuxClient] " + the text on standard error.
  static void defaultLog(const std::string& text);
  ~MuxClient() override;

  void setOnStateChange(std::function<void(const State&)> fn) {
    reporter_.setCallback(std::move(fn));
  }
  void start();
  void cancel();
  void adopt(std::shared_ptr<Connection> connection);
  void acceptDialIn(std::shared_ptr<Connection> connection, HotspotPairing::Token token);

  const NetworkEndpoint& endpoint() const { return endpoint_; }
  // Queue only.
  const State& state() const { return state_; }
  const std::shared_ptr<Connection>& connection() const { return connection_; }
  size_t waitingDialIns() const { return dialIns_.size(); }

 private:
  MuxClient(MuxChannelType channelType, NetworkEndpoint endpoint, NetworkParameters parameters,
            Log log, std::shared_ptr<Clock> clock);
  void setState(State state);
  void connect();
  void attach(const std::shared_ptr<Connection>& connection, bool alreadyStarted);
  void retire();
  void logPath(const NetworkPath& path);
  void receiveLoop(const std::shared_ptr<Connection>& connection);
  void handleConnectionState(const std::shared_ptr<Connection>& connection,
                             const NetworkState& state);
  void fail(TransportError error, const std::shared_ptr<Connection>& connection);
  void cancelNow();
  void beginDialIn(const std::shared_ptr<Connection>& connection, HotspotPairing::Token token);
  void checkPairingToken(uint64_t id, const Bytes& bytes, std::error_code error,
                         const HotspotPairing::Token& token);
  void rejectInboundStream(const std::shared_ptr<MuxStream>& stream);
  static std::string remoteText(const Connection& connection);

  const MuxChannelType channelType_;
  const NetworkEndpoint endpoint_;
  const NetworkParameters parameters_;
  const Log log_;
  StateReporter reporter_;

  // queue_ only
  State state_ = State::idle();
  std::shared_ptr<Connection> connection_;
  struct DialIn {
    std::shared_ptr<Connection> connection;
    TimerHandle deadline;
  };
  std::map<uint64_t, DialIn> dialIns_;
  uint64_t nextDialIn_ = 0;
};

}  // namespace velmora
