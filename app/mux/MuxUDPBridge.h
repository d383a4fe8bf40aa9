#pragma once
// Serves one SOCKS5 UDP ASSOCIATE: a local UDP socket on 127.0.0.1, one UDP mux stream per
// distinct datagram header, one DATA frame per datagram and one datagram per DATA frame back
// to the client with the same header in front. Lives as long as the control connection.
// A new flow's datagrams wait in a small bounded queue until its stream opens (dropped when
// it fails), so the first datagram of each flow reaches the phone. Flows are capped per
// association and across all of a forwarder's relays; a new flow beyond a cap ends the
// flow that has been idle longest.
//
// Owner: MuxForwarder (udpBridges). Queue: everything runs on the forwarder's queue; listener,
// connection and stream callbacks hop there holding the relay weakly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/mux/Bytes.h"
#include "app/mux/MuxStream.h"
#include "app/mux/MuxStreamConduit.h"
#include "app/mux/RecencyCap.h"
#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/SerialQueue.h"

namespace velmora {

class MuxUDPBridge : public std::enable_shared_from_this<MuxUDPBridge> {
 public:
  using Log = std::function<void(const std::string&)>;

  // The engine opens one association per captured flow and keeps at most 1024; these leave
  // it room while bounding what any local client can make the phone open.
  static constexpr std::size_t defaultMaxFlows = 2048;
  static constexpr std::size_t defaultMaxFlowsPerAssociation = 256;

  // One flow in the forwarder-wide table.
  struct FlowRef {
    std::weak_ptr<MuxUDPBridge> relay;
    Bytes header;
  };
  // What the relays of one forwarder share; the forwarder's queue only.
  struct Shared {
    explicit Shared(std::size_t maxFlows = defaultMaxFlows,
                    std::size_t maxFlowsPerAssociation = defaultMaxFlowsPerAssociation)
        : flows(maxFlows), maxFlowsPerAssociation(maxFlowsPerAssociation) {}
    // Every flow of every relay, least recently active first, under the forwarder's cap.
    RecencyCap<FlowRef> flows;
    // Each association's cap.
    const std::size_t maxFlowsPerAssociation;
    // Lines that local clients can repeat at any rate (new flows, malformed datagrams),
    // summarised per kind; the relay's log when empty.
    std::function<void(std::string_view kind, const std::string& line)> logClientEvent;
  };

  struct Flow {
    std::shared_ptr<MuxStream> stream;
    Bytes header;
    RecencyCap<Bytes>::Position recent;              // in this relay's flows
    RecencyCap<FlowRef>::Position recentEverywhere;  // in the forwarder's
    // Datagram payloads that arrived while the stream was still opening.
    std::deque<Bytes> held;
    std::size_t heldBytes = 0;
    bool holding = true;  // false once the stream opened or the hold expired
    std::chrono::steady_clock::time_point createdAt;
  };

  static constexpr std::size_t maxHeldDatagrams = 32;
  static constexpr std::size_t maxHeldBytes = 64 * 1024;
  static constexpr auto openPollInterval = std::chrono::milliseconds(5);
  // As long as the SOCKS5 bridge waits for a SYN_ACK.
  static constexpr auto holdLimit = std::chrono::seconds(11);

  // `shared` is the forwarder's; a relay of its own gets a table of its own when null.
  static std::shared_ptr<MuxUDPBridge> create(std::shared_ptr<Connection> conn,
                                              std::shared_ptr<SerialQueue> queue,
                                              std::shared_ptr<MuxStreamConduit> conduit, Log log,
                                              std::shared_ptr<Shared> shared = nullptr);

  // On the queue, before start(): runs once at the end of teardown.
  void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
  // On the queue: opens the UDP socket and watches the control connection.
  void start();
  // On the queue: the forwarder's stop; the same as teardown.
  void close() { teardown(); }

  // On the queue, for tests.
  bool torn() const { return torn_; }

 private:
  MuxUDPBridge(std::shared_ptr<Connection> conn, std::shared_ptr<SerialQueue> queue,
               std::shared_ptr<MuxStreamConduit> conduit, Log log, std::shared_ptr<Shared> shared);

  void failAssociate();
  void handleListenerState(const NetworkState& state);
  void sendBindReply(std::uint16_t port);
  void acceptClient(std::shared_ptr<Connection> client);
  void receiveDatagrams();
  void handleDatagram(Bytes datagram);
  void logClientEvent(std::string_view kind, const std::string& line);
  // Ends idle flows until a new one fits under both caps.
  void makeRoomForFlow();
  // Resets the flow's stream and forgets it to make room; false when there is no such flow.
  bool endFlow(Bytes header);
  // `makingRoom`: it goes for a new flow, so a cap's episode goes on.
  void forgetFlow(const Bytes& header, bool makingRoom = false);
  void touch(Flow& flow);
  void sendOrHold(Flow& flow, Bytes payload);
  void pollOpening(Bytes header, std::shared_ptr<MuxStream> stream);
  void sendToClient(const Bytes& header, const Bytes& data);
  void removeFlow(const Bytes& header, const std::shared_ptr<MuxStream>& stream);
  void watchControl();
  void scheduleTeardown();
  void teardown();

  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<MuxStreamConduit> conduit_;
  const Log log_;
  const std::shared_ptr<Shared> shared_;
  std::function<void()> onClosed_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Connection> udpConn_;
  bool torn_ = false;
  bool replied_ = false;  // the ready or failure reply went out
  // Byte order of datagram headers.
  struct HeaderLess {
    bool operator()(const Bytes& a, const Bytes& b) const;
  };
  std::map<Bytes, Flow, HeaderLess> flows_;
  RecencyCap<Bytes> recentFlows_;
};

// The RFC 1928 datagram header length at the head of `datagram`, or 0 when it is malformed
// (shorter than 4 bytes, FRAG not 0, unknown ATYP, or shorter than its header).
std::size_t socksDatagramHeaderLength(ByteView datagram);

}  // namespace velmora
