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
// A dial-out to a discovered service looks its address up afresh before every dial
// (createLookingUp). A udp-kind channel over a UDP connection sends each frame as one
// datagram and feeds each datagram whole. A frame too large for one datagram is dropped
// with a log line. A datagram that does not hold whole frames that decode is dropped
// whole and the channel goes on: one stray datagram must not end every UDP flow, and
// the next datagram starts clean. Those drops are logged at most once per
// dropReportInterval, with their count.
//
// Hotspot dial-ins: the token is compared in constant time; a dial-in that has not
// presented it within dialInDeadline is dropped, and at most maxWaitingDialIns wait
// at once, maxWaitingDialInsPerAddress of them from one remote address. The token is never logged.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxChannelType.h"
#include "app/transport/ChannelConduit.h"
#include "app/transport/HotspotPairing.h"
#include "app/transport/MuxTransportState.h"
#include "app/transport/StateReporter.h"
#include "platform/BurstLog.h"
#include "platform/Clock.h"
#include "platform/Connection.h"
#include "platform/Result.h"
#include "platform/SerialQueue.h"

namespace velmora {

class MuxClient : public ChannelConduit<MuxClient> {
 public:
  using State = MuxTransportState;
  using Log = std::function<void(const std::string&)>;
  using LookupCompletion = std::function<void(Result<NetworkEndpoint, std::error_code>)>;
  // Finds where to dial; the completion may run on any thread.
  using EndpointLookup = std::function<void(LookupCompletion)>;
  // The largest UDP payload over IPv4 (IPv6 allows 20 bytes more).
  static constexpr size_t maxDatagramBytes = 65507;
  static constexpr std::chrono::seconds dropReportInterval{1};

  static constexpr std::chrono::seconds dialInDeadline{10};
  static constexpr size_t maxWaitingDialIns = 8;
  // So that one host cannot hold every waiting slot.
  static constexpr size_t maxWaitingDialInsPerAddress = 2;

  static std::shared_ptr<MuxClient> create(MuxChannelType channelType, NetworkEndpoint endpoint,
                                           NetworkParameters parameters, Log log,
                                           std::shared_ptr<Clock> clock = nullptr);
  // A dial-out whose endpoint `lookup` finds before each dial; `description` names it in
  // the log lines.
  static std::shared_ptr<MuxClient> createLookingUp(MuxChannelType channelType,
                                                    std::string description, EndpointLookup lookup,
                                                    NetworkParameters parameters, Log log,
                                                    std::shared_ptr<Clock> clock = nullptr);
  // A client that never dials: it takes connections through adopt or acceptDialIn.
  static std::shared_ptr<MuxClient> createDialIn(MuxChannelType channelType, Log log,
                                                 std::shared_ptr<Clock> clock = nullptr);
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
            Log log, std::shared_ptr<Clock> clock, std::string description = {},
            EndpointLookup lookup = {});
  void lookedUp(uint64_t generation, Result<NetworkEndpoint, std::error_code> found);
  bool datagrams() const { return parameters_.transport == TransportProtocol::udp; }
  void sendFrame(const std::shared_ptr<Connection>& connection, Bytes frame, MuxCompletion written);
  void receiveDatagram(const std::shared_ptr<Connection>& connection, Bytes datagram);
  void dropDatagram(size_t bytes, std::string why);
  void reportDroppedDatagrams();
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
  void logUnpairedDialIn(const Connection& connection);
  void rejectInboundStream(const std::shared_ptr<MuxStream>& stream);
  static std::string remoteText(const Connection& connection);

  const MuxChannelType channelType_;
  const NetworkEndpoint endpoint_;
  const NetworkParameters parameters_;
  const Log log_;
  const std::string description_;  // endpoint_ or the looked-up service, for the log lines
  const EndpointLookup lookup_;
  StateReporter reporter_;
  // What the phone or others on the network can repeat at any rate: inbound SYNs, dial-ins.
  BurstLog bursts_;

  // queue_ only
  State state_ = State::idle();
  std::shared_ptr<Connection> connection_;
  bool lookingUp_ = false;
  uint64_t lookupGeneration_ = 0;  // a lookup that finishes under another is stale
  struct DialIn {
    std::shared_ptr<Connection> connection;
    std::string remoteHost;
    TimerHandle deadline;
  };
  std::map<uint64_t, DialIn> dialIns_;
  uint64_t nextDialIn_ = 0;
  // Datagrams dropped since the last report of them, the last one's size and why.
  uint64_t droppedDatagrams_ = 0;
  std::string lastDrop_;
  std::optional<std::chrono::steady_clock::time_point> lastDropReport_;
  bool dropReportPending_ = false;
};

}  // namespace velmora
