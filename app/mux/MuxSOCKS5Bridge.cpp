#include "app/mux/MuxSOCKS5Bridge.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/mux/SOCKSAddress.h"

namespace velmora {

namespace {

constexpr std::uint8_t socksVersion = 5;
constexpr std::uint8_t cmdConnect = 1;
constexpr std::uint8_t cmdUDPAssociate = 3;

// The client connection reports on a queue of its own (its socket copies stay off the
// forwarder's queue); bridge state is touched only on `queue`, so reports hop there.
template <class... Args, class F>
std::function<void(Args...)> onQueue(const std::shared_ptr<SerialQueue>& queue, F fn) {
  // The wrapper holds the queue weakly, so a report that arrives after the queue is gone is
  // dropped. A report already on the queue runs inline, without another hop.
  return [weakQueue = std::weak_ptr<SerialQueue>(queue), fn = std::move(fn)](Args... args) {
    auto q = weakQueue.lock();
    if (!q) return;
    if (q->isCurrent()) return fn(std::move(args)...);
    // The arguments are moved through the hop, which needs a mutable lambda; fn is copied, because
    // the wrapper may be called again.
    q->async([fn, ... args = std::move(args)]() mutable { fn(std::move(args)...); });
  };
}

std::string formatSeconds(const char* format, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

}  // namespace

// The constructor is private, which rules out std::make_shared. The bridge must be owned by a
// shared_ptr before start(), since its callbacks come from weak_from_this().
std::shared_ptr<MuxSOCKS5Bridge> MuxSOCKS5Bridge::create(std::shared_ptr<Connection> conn,
                                                         OpenStream openStream,
                                                         std::shared_ptr<SerialQueue> queue,
                                                         Log log) {
  return std::shared_ptr<MuxSOCKS5Bridge>(new MuxSOCKS5Bridge(
      std::move(conn), std::move(openStream), std::move(queue), std::move(log)));
}

// The clock is read through the member queue_, as the parameter has been moved from by then. This
// relies on queue_ being declared before lastActivityAt_.
MuxSOCKS5Bridge::MuxSOCKS5Bridge(std::shared_ptr<Connection> conn, OpenStream openStream,
                                 std::shared_ptr<SerialQueue> queue, Log log)
    : conn_(std::move(conn)),
      openStream_(std::move(openStream)),
      queue_(std::move(queue)),
      log_(std::move(log)),
      lastActivityAt_(queue_->now()) {}

double MuxSOCKS5Bridge::secondsSince(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration<double>(queue_->now() - t).count();
}

// One deadline covers the greeting and the request together, so a client cannot extend it by
// sending a byte now and then. The first two bytes are the version and the number of methods that
// follow.
void MuxSOCKS5Bridge::start() {
  negotiationTimer_ = queue_->after(negotiationLimit, [weakSelf = weak_from_this()] {
    if (auto self = weakSelf.lock()) self->handleNegotiationDeadline();
  });
  readExact("nego", 2, [this](Bytes greeting) { handleGreeting(std::move(greeting)); });
}

void MuxSOCKS5Bridge::handleNegotiationDeadline() {
  if (tornDown_ || handedOff_ || stream_ || replyDone_) return;
  logNegotiationFailure("fail: SOCKS5 negotiation not finished",
                        "fail: SOCKS5 negotiation not finished within " +
                            std::to_string(std::chrono::seconds(negotiationLimit).count()) + "s");
  teardown();
}

void MuxSOCKS5Bridge::logNegotiationFailure(std::string_view kind, const std::string& line) {
  if (hooks_.logClientEvent) {
    hooks_.logClientEvent(kind, line);
  } else {
    log_(line);
  }
}

void MuxSOCKS5Bridge::readExact(const std::string& label, std::size_t n, Continue next,
                                bool quietEnd) {
  if (negotiationBytes_.size() >= n) {
    Bytes head(negotiationBytes_.begin(),
               negotiationBytes_.begin() + static_cast<std::ptrdiff_t>(n));
    negotiationBytes_.erase(negotiationBytes_.begin(),
                            negotiationBytes_.begin() + static_cast<std::ptrdiff_t>(n));
    next(std::move(head));
    return;
  }
  // What the client sent along with this step (its greeting's methods, a request's address)
  // comes in the same read; bytes beyond it wait for the next step.
  const std::size_t missing = n - negotiationBytes_.size();
  conn_->receive(missing, std::max(missing, negotiationReadBytes),
                 [weakSelf = weak_from_this(), label, n, next = std::move(next), quietEnd](
                     Bytes content, bool isComplete, std::error_code error) {
                   auto self = weakSelf.lock();
                   if (!self || self->tornDown_) return;
                   if (error) {
                     self->failNegotiation("fail: " + label + " read",
                                           "fail: " + label + " read: " + error.message());
                     return;
                   }
                   auto& buffered = self->negotiationBytes_;
                   buffered.insert(buffered.end(), content.begin(), content.end());
                   if (buffered.size() >= n) {
                     self->readExact(label, n, next, quietEnd);
                     return;
                   }
                   if (quietEnd && isComplete && buffered.empty()) {
                     self->onBridgeQueue([self] { self->teardown(); });
                     return;
                   }
                   self->failNegotiation("fail: " + label + " read short or EOF",
                                         "fail: " + label + " read short or EOF (isComplete=" +
                                             (isComplete ? "true" : "false") + ")");
                 });
}

void MuxSOCKS5Bridge::onBridgeQueue(std::function<void()> fn) {
  if (queue_->isCurrent()) return fn();
  queue_->async([weakSelf = weak_from_this(), fn = std::move(fn)] {
    auto self = weakSelf.lock();
    if (self && !self->tornDown_) fn();
  });
}

void MuxSOCKS5Bridge::failNegotiation(std::string kind, std::string line) {
  onBridgeQueue([this, kind = std::move(kind), line = std::move(line)] {
    logNegotiationFailure(kind, line);
    teardown();
  });
}

void MuxSOCKS5Bridge::handleGreeting(Bytes greeting) {
  if (greeting[0] != socksVersion) {
    failNegotiation("fail: not SOCKS5",
                    "fail: not SOCKS5 (ver=" + std::to_string(greeting[0]) + ")");
    return;
  }
  const std::size_t methods = greeting[1];
  if (methods == 0) {
    sendMethodSelection();
    return;
  }
  readExact("nego", methods, [this](Bytes) { sendMethodSelection(); });
}

void MuxSOCKS5Bridge::sendMethodSelection() {
  conn_->send(
      {socksVersion, 0x00},
      onQueue<std::error_code>(queue_, [weakSelf = weak_from_this()](std::error_code error) {
        auto self = weakSelf.lock();
        if (!self || self->tornDown_ || !error) return;
        self->logNegotiationFailure("fail: nego reply", "fail: nego reply: " + error.message());
        self->teardown();
      }));
  // The request is read at once: the connection sends the selection first, and a selection
  // that fails tears the bridge down, which ends the read.
  readExact(
      "request", 5, [this](Bytes head) { readRequestRest(std::move(head)); }, true);
}

void MuxSOCKS5Bridge::readRequestRest(Bytes head) {
  // The head holds the address's first byte already.
  const auto address = MuxEndpoint::addressBytes(head[3], head[4]);
  if (!address) {
    onBridgeQueue([this] {
      sendReply(Reply::addressTypeNotSupported);
      teardown();
    });
    return;
  }
  readExact("request", *address - 1, [this, head = std::move(head)](Bytes tail) mutable {
    head.insert(head.end(), tail.begin(), tail.end());
    onBridgeQueue(
        [this, request = std::move(head)]() mutable { handleRequest(std::move(request)); });
  });
}

void MuxSOCKS5Bridge::handleRequest(Bytes request) {
  if (request[0] != socksVersion) {
    logNegotiationFailure("fail: request not SOCKS5",
                          "fail: request not SOCKS5 (ver=" + std::to_string(request[0]) + ")");
    teardown();
    return;
  }
  const std::uint8_t cmd = request[1];
  if (cmd == cmdUDPAssociate && hooks_.onUDPAssociate) {
    handedOff_ = true;
    negotiationTimer_.cancel();
    hooks_.onUDPAssociate(conn_);
    return;
  }
  if (cmd != cmdConnect) {
    sendReply(Reply::commandNotSupported);
    teardown();
    return;
  }
  auto endpoint = parseSOCKSAddress(request[3], request, 4);
  if (!endpoint) {
    sendReply(Reply::addressTypeNotSupported);
    teardown();
    return;
  }
  auto stream = openStream_ ? openStream_(*endpoint, streamCallbacks()) : nullptr;
  if (!stream) {
    log_("open FAILED " + endpoint->description() + ": no mux channel accepted the stream");
    sendReply(Reply::generalFailure);
    teardown();
    return;
  }
  negotiationTimer_.cancel();
  stream_ = stream;
  openStartedAt_ = queue_->now();
  log_("bridge → " + endpoint->description());
  startSynAckWait(stream);
}

MuxStreamConduit::Configure MuxSOCKS5Bridge::streamCallbacks() {
  // Installed on the carrier's queue before any frame of the stream is handled, so a fast
  // answer cannot reach the stream ahead of them. The stream's events hop to this queue; its
  // data goes to the client connection's queue (held until startPumping has queued the
  // reply).
  auto clientQueue = conn_->queue();
  if (!clientQueue) clientQueue = queue_;
  return [weakSelf = weak_from_this(), weakQueue = std::weak_ptr<SerialQueue>(queue_),
          weakClientQueue = std::weak_ptr<SerialQueue>(clientQueue),
          inbox = remoteData_](const std::shared_ptr<MuxStream>& stream) {
    stream->setOnData([weakSelf, weakClientQueue, weakStream = std::weak_ptr<MuxStream>(stream),
                       inbox](Bytes bytes) {
      if (inbox->push(std::move(bytes)))
        takeRemoteData(weakSelf, weakClientQueue, weakStream, inbox);
    });
    stream->setOnClose([weakSelf, weakQueue, weakStream = std::weak_ptr<MuxStream>(stream)] {
      if (auto queue = weakQueue.lock()) {
        queue->async([weakSelf, weakStream] {
          auto self = weakSelf.lock();
          auto closedStream = weakStream.lock();
          if (self && closedStream) self->handleStreamClosed(closedStream);
        });
      }
    });
    stream->setOnStateChange([weakSelf, weakQueue] {
      if (auto queue = weakQueue.lock()) {
        queue->async([weakSelf] {
          if (auto self = weakSelf.lock()) self->checkSynAck();
        });
      }
    });
    stream->setOnPeerFin([weakSelf, weakQueue] {
      if (auto queue = weakQueue.lock()) {
        queue->async([weakSelf] {
          if (auto self = weakSelf.lock()) self->handlePeerFin();
        });
      }
    });
  };
}

void MuxSOCKS5Bridge::startSynAckWait(const std::shared_ptr<MuxStream>& stream) {
  const std::weak_ptr<MuxSOCKS5Bridge> weakSelf = weak_from_this();
  synAckWait_ = SynAckWait{shared_from_this(), stream, {}, {}};
  synAckWait_->pending = queue_->after(openPendingAfter, [weakSelf] {
    if (auto self = weakSelf.lock()) self->synAckPendingReached();
  });
  synAckWait_->limit = queue_->after(synAckLimit, [weakSelf] {
    if (auto self = weakSelf.lock()) self->synAckLimitReached();
  });
  // The SYN has only been handed to the pipe: the answer comes as a state change.
  checkSynAck();
}

void MuxSOCKS5Bridge::checkSynAck() {
  if (!synAckWait_) return;
  const auto stream = synAckWait_->stream;
  const MuxStreamState state = stream->state();
  if (state == MuxStreamState::closed) {
    endSynAckWait();
    logOpenFailure(stream, std::nullopt);
    sendReply(Reply::connectionRefused);
    teardown();
    return;
  }
  // A FIN from the phone can only follow its SYN_ACK ok, so half-closed-remote was open.
  if (state == MuxStreamState::open || state == MuxStreamState::halfClosedRemote) {
    endSynAckWait();
    const double waited = openStartedAt_ ? secondsSince(*openStartedAt_) : 0.0;
    if (waited >= openSlowSeconds) {
      log_("open SLOW " + stream->destination().description() + ": " +
           formatSeconds("%.1f", waited) + "s");
    }
    sendReply(Reply::succeeded);
    startPumping();
  }
}

void MuxSOCKS5Bridge::synAckPendingReached() {
  if (synAckWait_ && hooks_.onOpenPending) hooks_.onOpenPending();
}

void MuxSOCKS5Bridge::synAckLimitReached() {
  if (!synAckWait_) return;
  const auto stream = synAckWait_->stream;
  endSynAckWait();
  logOpenFailure(stream, "no SYN_ACK from the phone in " +
                             std::to_string(std::chrono::seconds(synAckLimit).count()) + "s");
  sendReply(Reply::ttlExpired);
  teardown();
}

void MuxSOCKS5Bridge::endSynAckWait() {
  if (!synAckWait_) return;
  synAckWait_->pending.cancel();
  synAckWait_->limit.cancel();
  // Every caller holds the bridge for the rest of its call.
  synAckWait_.reset();
}

// Logs one failure per bridge, since the polling and the close callback can both notice the same
// one. It must be called before teardown(), which silences it.
void MuxSOCKS5Bridge::logOpenFailure(const std::shared_ptr<MuxStream>& stream,
                                     std::optional<std::string> reason) {
  if (openFailureLogged_ || tornDown_) return;
  openFailureLogged_ = true;
  if (!reason) {
    // A failure status is present when a SYN_ACK refused the stream; a stream closed in another
    // way has none and gets the general text.
    const auto failure = stream->openFailure();
    reason = failure ? "phone replied " + std::string(name(*failure))
                     : std::string("stream reset before SYN_ACK (channel closed?)");
  }
  std::string suffix;
  if (openStartedAt_)
    suffix = " after " + formatSeconds("%.2f", secondsSince(*openStartedAt_)) + "s";
  log_("open FAILED " + stream->destination().description() + ": " + *reason + suffix);
}

void MuxSOCKS5Bridge::sendReply(Reply code) {
  if (replyDone_) return;
  replyDone_ = true;
  conn_->send({socksVersion, static_cast<std::uint8_t>(code), 0x00, 0x01, 0, 0, 0, 0, 0, 0});
}

void MuxSOCKS5Bridge::startPumping() {
  if (!stream_) return;
  // What arrived between the SYN_ACK and the reply goes out right behind the reply.
  if (remoteData_->release()) {
    auto clientQueue = conn_->queue();
    takeRemoteData(weak_from_this(), clientQueue ? clientQueue : queue_, stream_, remoteData_);
  }
  if (std::exchange(heldFin_, false)) sendWriteClose();
  upload_->limit = std::max<std::uint32_t>(stream_->openSendWindow(), 1);
  // Bytes the client sent right behind its request are the upload's first chunk.
  if (auto early = std::exchange(negotiationBytes_, {}); !early.empty()) {
    ++upload_->reads;  // as if a read had brought them
    handleUpload(0, std::move(early), false, {});
    return;
  }
  receiveUpload();
}

void MuxSOCKS5Bridge::receiveUpload() {
  // Reads queue up on the connection and complete in order, so the next is on the socket
  // while the one before goes to the conduit; each holds its chunk's room under the limit.
  UploadInFlight& up = *upload_;
  while (!up.ended && up.reads < maxUploadReads) {
    const std::uint64_t used = up.inFlight.load() + up.reserved;
    if (used >= up.limit) break;
    const std::uint64_t n =
        std::min<std::uint64_t>(uploadChunksPerRead * uploadChunkBytes, up.limit - used);
    ++up.reads;
    up.reserved += n;
    conn_->receive(
        1, n,
        [weakSelf = weak_from_this(), n](Bytes chunk, bool isComplete, std::error_code error) {
          auto self = weakSelf.lock();
          if (!self || (self->tornDown_ && chunk.empty())) return;
          self->handleUpload(n, std::move(chunk), isComplete, error);
        });
  }
}

void MuxSOCKS5Bridge::handleUpload(std::uint64_t reserved, Bytes bytes, bool isComplete,
                                   std::error_code error) {
  UploadInFlight& up = *upload_;
  --up.reads;
  up.reserved -= reserved;
  // Reads queued behind the end of the client's data complete empty.
  if (up.ended) return;
  if (!bytes.empty()) {
    lastActivityAt_ = queue_->now();
    if (hooks_.sendToStream) {
      // The chunks after the first are copied out; the read's own buffer, cut to its first
      // chunk, goes first.
      std::vector<Bytes> rest;
      for (std::size_t at = uploadChunkBytes; at < bytes.size(); at += uploadChunkBytes) {
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        rest.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(
                                             std::min(uploadChunkBytes, bytes.size() - at)));
      }
      if (bytes.size() > uploadChunkBytes) bytes.resize(uploadChunkBytes);
      sendUploadChunk(std::move(bytes));
      for (auto& chunk : rest) sendUploadChunk(std::move(chunk));
    }
  }
  if (isComplete || error) {
    up.ended = true;
    queue_->async([weakSelf = weak_from_this(), error] {
      if (auto self = weakSelf.lock()) self->finishUpload(error);
    });
    return;
  }
  resumeUpload();
}

void MuxSOCKS5Bridge::sendUploadChunk(Bytes chunk) {
  const std::uint64_t n = chunk.size();
  upload_->inFlight += n;
  // The completion runs on the carrier's queue or in its writer: it wakes the upload only
  // when the upload had stopped for want of room.
  hooks_.sendToStream(std::move(chunk), [upload = upload_, weakSelf = weak_from_this(), n] {
    if (upload->inFlight.fetch_sub(n) - n >= upload->limit || !upload->parked.exchange(false))
      return;
    auto self = weakSelf.lock();
    if (!self) return;
    if (auto queue = self->conn_->queue()) {
      queue->async([weakSelf] {
        if (auto self = weakSelf.lock()) self->resumeUpload();
      });
    }
  });
}

void MuxSOCKS5Bridge::resumeUpload() {
  if (tornDown_) return;
  UploadInFlight& up = *upload_;
  receiveUpload();
  if (up.reads > 0 || up.ended) return;
  // No room: a completion that makes room after this point wakes it.
  up.parked.store(true);
  if (up.inFlight.load() + up.reserved < up.limit && up.parked.exchange(false)) receiveUpload();
}

void MuxSOCKS5Bridge::finishUpload(std::error_code error) {
  if (error) {
    log_("local read ended: " + error.message());
  } else {
    clientEnded_ = true;
  }
  // The conduit keeps call order: the FIN follows the chunks handed over before it.
  if (stream_ && hooks_.sendFinClosure) hooks_.sendFinClosure(stream_);
}

void MuxSOCKS5Bridge::takeRemoteData(std::weak_ptr<MuxSOCKS5Bridge> weakSelf,
                                     std::weak_ptr<SerialQueue> weakClientQueue,
                                     std::weak_ptr<MuxStream> weakStream,
                                     std::shared_ptr<RemoteDataInbox> inbox) {
  auto clientQueue = weakClientQueue.lock();
  if (!clientQueue) return;
  clientQueue->async([weakSelf = std::move(weakSelf), weakStream = std::move(weakStream),
                      inbox = std::move(inbox)] {
    auto batch = inbox->take();
    const auto self = weakSelf.lock();
    if (!self) return;
    const auto stream = weakStream.lock();
    for (auto& payload : batch) self->writeRemoteData(stream, std::move(payload));
  });
}

void MuxSOCKS5Bridge::writeRemoteData(const std::shared_ptr<MuxStream>& stream, Bytes bytes) {
  // No check of tornDown_ here: a stream that ends after its data sets it on the bridge's
  // queue while that data may still wait for this hop, and its final message is queued
  // behind the data. A connection that teardown cancelled refuses the bytes.
  lastActivityAt_ = queue_->now();
  if (hooks_.onRemoteData) hooks_.onRemoteData(bytes.size());
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // Runs on the connection's queue: the credit touches no bridge state (the hooks are fixed
  // before start) and goes straight to the carrier's queue. The stream hands credit back only
  // in steps of windowUpdateThreshold, so smaller amounts are gathered here first: the phone
  // sees the same WINDOW_UPDATEs, and the carrier's queue a hop per step, not per write.
  conn_->send(std::move(bytes),
              [returnCredit = hooks_.returnCredit, stream, n, due = creditDue_](std::error_code) {
                if (!stream || !returnCredit) return;
                *due += n;
                if (*due >= MuxStream::windowUpdateThreshold)
                  returnCredit(stream, std::exchange(*due, 0));
              });
}

void MuxSOCKS5Bridge::handlePeerFin() {
  if (tornDown_) return;
  if (!replyDone_) {
    heldFin_ = true;
    return;
  }
  sendWriteClose();
}

void MuxSOCKS5Bridge::sendWriteClose() {
  if (std::exchange(writeCloseSent_, true)) return;
  conn_->sendFinal(
      {}, onQueue<std::error_code>(queue_, [weakSelf = weak_from_this()](std::error_code error) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->writeCloseDone_ = true;
        self->writeCloseError_ = error;
        if (self->endAfterWriteClose_) self->endClient(error);
      }));
}

void MuxSOCKS5Bridge::handleStreamClosed(const std::shared_ptr<MuxStream>& stream) {
  if (!replyDone_) {
    logOpenFailure(stream, std::nullopt);
    // Refused or reset by the phone: the client hears so, whichever of this callback and
    // the SYN_ACK wait comes first. A stream its channel dropped (state unchanged) gets none.
    if (stream->state() == MuxStreamState::closed) sendReply(Reply::connectionRefused);
    teardown();
    return;
  }
  if (tornDown_) return;
  tornDown_ = true;
  stream_.reset();
  // The client already has the phone's FIN: its connection ends once that has gone out, with
  // the download queued ahead of it; a second write-close would only fail.
  if (writeCloseSent_) {
    if (writeCloseDone_) {
      endClient(writeCloseError_);
    } else {
      endAfterWriteClose_ = true;
    }
    return;
  }
  conn_->sendFinal({}, onQueue<std::error_code>(queue_, [weakSelf = weak_from_this(),
                                                         conn = conn_](std::error_code error) {
                     if (auto self = weakSelf.lock()) {
                       self->endClient(error);
                     } else {
                       conn->cancel();
                     }
                   }));
}

void MuxSOCKS5Bridge::endClient(std::error_code finalSendError) {
  // A client that ended its data and then closed is done, not failed; a cancelled connection
  // was ended here on purpose.
  const bool clientGone =
      finalSendError == std::errc::broken_pipe || finalSendError == std::errc::connection_reset;
  if (finalSendError && finalSendError != std::errc::operation_canceled &&
      !(clientEnded_ && clientGone)) {
    log_("local final send failed: " + finalSendError.message());
  }
  conn_->cancel();
}

void MuxSOCKS5Bridge::checkIdle(std::chrono::nanoseconds idleLimit,
                                std::chrono::nanoseconds openLimit) {
  if (handedOff_ || !stream_) return;
  const auto idle = queue_->now() - lastActivityAt_.load();
  bool reap = false;
  switch (stream_->state()) {
    case MuxStreamState::opening:
    case MuxStreamState::halfClosedLocal:
    case MuxStreamState::halfClosedRemote:
      reap = idle > idleLimit;
      break;
    case MuxStreamState::open:
      reap = idle > openLimit;
      break;
    case MuxStreamState::closed:
      reap = true;
      break;
  }
  if (reap) teardown();
}

void MuxSOCKS5Bridge::teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  negotiationTimer_.cancel();
  if (stream_ && hooks_.sendRstClosure) hooks_.sendRstClosure(stream_);
  stream_.reset();
  heldFin_ = false;
  if (!handedOff_) conn_->cancel();
}

}  // namespace velmora
