#pragma once
// Serves one local TCP client of the forwarder: the server side of SOCKS5 without
// authentication (CONNECT; UDP ASSOCIATE handed to the UDP relay), one mux stream per
// CONNECT, the reply once the phone has answered the stream's SYN, then bytes both ways with
// half-closes until the stream or the client ends.
//
// Owner: MuxForwarder, which installs the hooks before start(). Queue: the bridge's state
// lives on the forwarder's queue; the stream's callbacks and the client connection's
// reports hop there holding the bridge weakly. The greeting and the request are read and
// parsed on the connection's queue, and only the parsed request or a failure hops. The upload's
// chunks and the credit for bytes the client has taken go to the carrier straight from the
// connection's queue. Credit for downloaded bytes goes back to the phone only once the client
// connection has taken them, so a client that reads slowly holds at most one receive window per
// stream.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/mux/BatchInbox.h"
#include "app/mux/Bytes.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxPendingDataQueue.h"
#include "app/mux/MuxStream.h"
#include "app/mux/MuxStreamConduit.h"
#include "platform/Connection.h"
#include "platform/SerialQueue.h"

namespace velmora {

class MuxSOCKS5Bridge : public std::enable_shared_from_this<MuxSOCKS5Bridge> {
 public:
  // Opens the client's stream; `configure` runs on the new stream on its carrier's queue
  // before the open returns.
  using OpenStream = std::function<std::shared_ptr<MuxStream>(
      const MuxEndpoint&, const MuxStreamConduit::Configure& configure)>;
  using Log = std::function<void(const std::string&)>;
  using StreamHook = std::function<void(const std::shared_ptr<MuxStream>&)>;

  // What the forwarder gives the bridge; every hook may be empty.
  struct Hooks {
    std::function<void(std::shared_ptr<Connection>)> onUDPAssociate;  // only with a UDP conduit
    std::function<void()> onOpenPending;
    std::function<void(Bytes, MuxCompletion)> sendToStream;
    std::function<void(std::size_t)> onRemoteData;
    StreamHook sendFinClosure;
    StreamHook sendRstClosure;
    // Gives the phone credit for bytes the client has taken.
    std::function<void(const std::shared_ptr<MuxStream>&, std::uint32_t)> returnCredit;
    // Writes a line that local clients can repeat at any rate (a failed negotiation),
    // summarised per kind; the bridge's own log when empty.
    std::function<void(std::string_view kind, const std::string& line)> logClientEvent;
  };

  // SOCKS5 reply codes the bridge sends.
  enum class Reply : std::uint8_t {
    succeeded = 0,
    generalFailure = 1,
    connectionRefused = 5,
    ttlExpired = 6,
    commandNotSupported = 7,
    addressTypeNotSupported = 8,
  };

  // The SYN_ACK wait: it ends on the stream's state changes, and these are its deadlines.
  static constexpr auto synAckLimit = std::chrono::seconds(11);
  static constexpr auto openPendingAfter = std::chrono::seconds(1);
  static constexpr double openSlowSeconds = 2.0;
  // A client that has not finished the greeting and request by then is ended.
  static constexpr auto negotiationLimit = std::chrono::seconds(10);
  static constexpr std::size_t uploadChunkBytes = 32768;
  // A read takes up to this many chunks at once, which go on as chunks of their own: one
  // socket read and one handoff to the carrier for several chunks.
  static constexpr std::size_t uploadChunksPerRead = 4;
  static constexpr std::size_t maxUploadReads = 4;
  // A negotiation read takes up to this much: a whole greeting or request in one read.
  static constexpr std::size_t negotiationReadBytes = 512;

  // `conn` is already started, on `queue` or on a queue of its own.
  static std::shared_ptr<MuxSOCKS5Bridge> create(std::shared_ptr<Connection> conn,
                                                 OpenStream openStream,
                                                 std::shared_ptr<SerialQueue> queue, Log log);

  // On the queue, before start().
  void setHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // On the queue: reads the client's greeting.
  void start();
  // On the queue: the forwarder's stop; the same as teardown.
  void close() { teardown(); }
  // On the queue: the reaper's check (30 s and 300 s from the forwarder).
  void checkIdle(std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds openLimit);

  // On the queue, for the owner and tests.
  const std::shared_ptr<MuxStream>& stream() const { return stream_; }

 private:
  MuxSOCKS5Bridge(std::shared_ptr<Connection> conn, OpenStream openStream,
                  std::shared_ptr<SerialQueue> queue, Log log);

  using Continue = std::function<void(Bytes)>;
  // `quietEnd`: a client that closes before the first byte has simply finished (the
  // readiness check closes once its greeting is answered), so that ends without a line.
  void readExact(const std::string& label, std::size_t n, Continue next, bool quietEnd = false);
  void logNegotiationFailure(std::string_view kind, const std::string& line);
  // The negotiation's reads and parsing run on the client connection's queue, where its
  // bytes arrive; what touches bridge state (a failure, the request) runs on the queue: at
  // once when called there, else posted, and then not after a teardown.
  void onBridgeQueue(std::function<void()> fn);
  void failNegotiation(std::string kind, std::string line);
  void handleGreeting(Bytes greeting);
  void sendMethodSelection();
  void readRequestRest(Bytes head);
  void handleRequest(Bytes request);
  MuxStreamConduit::Configure streamCallbacks();
  void startSynAckWait(const std::shared_ptr<MuxStream>& stream);
  // Ends the wait when the stream is open or closed; otherwise it waits on.
  void checkSynAck();
  void synAckPendingReached();
  void synAckLimitReached();
  void endSynAckWait();
  void logOpenFailure(const std::shared_ptr<MuxStream>& stream, std::optional<std::string> reason);
  void sendReply(Reply code);

  void startPumping();
  void receiveUpload();
  // The upload runs on the client connection's queue: a chunk goes from the read straight
  // to the conduit, and only the end of the client's data hops to the bridge's queue.
  // `reserved`: the room its read held.
  void handleUpload(std::uint64_t reserved, Bytes bytes, bool isComplete, std::error_code error);
  void sendUploadChunk(Bytes chunk);
  // Reads the next chunk while the bytes in flight leave room under the limit.
  void resumeUpload();
  void finishUpload(std::error_code error);
  using RemoteDataInbox = BatchInbox<Bytes>;
  // Posts a take of the stream's data on the client connection's queue.
  static void takeRemoteData(std::weak_ptr<MuxSOCKS5Bridge> weakSelf,
                             std::weak_ptr<SerialQueue> weakClientQueue,
                             std::weak_ptr<MuxStream> weakStream,
                             std::shared_ptr<RemoteDataInbox> inbox);
  // On the client connection's queue.
  void writeRemoteData(const std::shared_ptr<MuxStream>& stream, Bytes bytes);
  void handlePeerFin();
  void sendWriteClose();
  void handleStreamClosed(const std::shared_ptr<MuxStream>& stream);
  void endClient(std::error_code finalSendError);
  void handleNegotiationDeadline();
  void teardown();
  double secondsSince(std::chrono::steady_clock::time_point t) const;

  const std::shared_ptr<Connection> conn_;
  const OpenStream openStream_;
  const std::shared_ptr<SerialQueue> queue_;
  const Log log_;
  Hooks hooks_;

  std::shared_ptr<MuxStream> stream_;
  bool replyDone_ = false;
  std::optional<std::chrono::steady_clock::time_point> openStartedAt_;
  bool openFailureLogged_ = false;
  // Read by the negotiation and the upload on the client connection's queue too.
  std::atomic<bool> tornDown_{false};
  bool handedOff_ = false;
  std::atomic<std::chrono::steady_clock::time_point> lastActivityAt_;
  TimerHandle negotiationTimer_;
  // Read from the client during the negotiation and not yet used by its steps; the
  // connection's queue until the request hops, the queue after.
  Bytes negotiationBytes_;
  // From the stream's open until it is open or closed or the limit passes. The wait holds
  // the bridge and the stream: a channel that drops the stream without changing its state
  // tears the bridge down, and the pending notice and the limit still come.
  struct SynAckWait {
    std::shared_ptr<MuxSOCKS5Bridge> hold;
    std::shared_ptr<MuxStream> stream;
    TimerHandle pending;
    TimerHandle limit;
  };
  std::optional<SynAckWait> synAckWait_;
  // The stream's data on its way from the carrier's queue to the client connection's. It is
  // held until reply 0 has been queued on the connection, so that the client sees the reply
  // first; bounded by the stream's receive window, as no credit goes back before the client
  // has taken the bytes. The phone's FIN before the reply waits in heldFin_.
  const std::shared_ptr<RemoteDataInbox> remoteData_ = std::make_shared<RemoteDataInbox>(false);
  // Credit for bytes the client has taken, not yet handed on; the connection's queue only.
  const std::shared_ptr<std::uint32_t> creditDue_ = std::make_shared<std::uint32_t>(0);
  bool heldFin_ = false;
  // Upload bytes handed to the conduit whose completions have not come back: the channel
  // holds them for want of send window, or its carrier has not written them yet. The
  // client is read while they stay under the window the phone gave, so several chunks are
  // in flight and a phone that stops reading holds the client to one window.
  struct UploadInFlight {
    std::atomic<std::uint64_t> inFlight{0};
    std::atomic<bool> parked{false};  // the upload waits for a completion to make room
    std::uint64_t limit = 1;          // set on the queue before the first read
    // The client connection's queue only (and the bridge's, before the first read).
    std::size_t reads = 0;       // receives queued on the connection
    std::uint64_t reserved = 0;  // the room they hold
    bool ended = false;          // the client's data has ended
  };
  const std::shared_ptr<UploadInFlight> upload_ = std::make_shared<UploadInFlight>();
  // The client's write side: the phone's FIN has been passed on (writeCloseSent_), that send
  // has completed (writeCloseDone_), the stream ended meanwhile (endAfterWriteClose_).
  bool writeCloseSent_ = false;
  bool writeCloseDone_ = false;
  bool endAfterWriteClose_ = false;
  std::error_code writeCloseError_;
  // The client ended its data: a final send that then finds it gone is no failure.
  bool clientEnded_ = false;
};

}  // namespace velmora
