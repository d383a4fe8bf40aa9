#include "app/mux/MuxSOCKS5Bridge.h"

#include <cstdio>
#include <mutex>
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
  return [weakQueue = std::weak_ptr<SerialQueue>(queue), fn = std::move(fn)](Args... args) {
    auto q = weakQueue.lock();
    if (!q) return;
    if (q->isCurrent()) return fn(std::move(args)...);
    q->async([fn, ... args = std::move(args)]() mutable { fn(std::move(args)...); });
  };
}

// Payloads the stream has delivered on the carrier's queue, on their way to the bridge's
// queue. Only one hop is outstanding at a time: payloads delivered meanwhile join the batch
// it will take, so a busy bridge queue takes many payloads per hop instead of one each.
// Whatever is delivered before a later hop (the stream's FIN or close) is queued is taken
// by a hop queued before it, so the order of data and the other callbacks stays.
class RemoteDataInbox {
 public:
  // True when the caller must queue a take: none was outstanding.
  bool push(Bytes bytes) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(bytes));
    return !std::exchange(takePending_, true);
  }
  std::vector<Bytes> take() {
    std::lock_guard lock(mutex_);
    takePending_ = false;
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Bytes> items_;
  bool takePending_ = false;
};

std::string formatSeconds(const char* format, double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

}  // namespace

std::shared_ptr<MuxSOCKS5Bridge> MuxSOCKS5Bridge::create(std::shared_ptr<Connection> conn,
                                                         OpenStream openStream,
                                                         std::shared_ptr<SerialQueue> queue,
                                                         Log log) {
  return std::shared_ptr<MuxSOCKS5Bridge>(new MuxSOCKS5Bridge(
      std::move(conn), std::move(openStream), std::move(queue), std::move(log)));
}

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
  conn_->receive(
      n, n,
      onQueue<Bytes, bool, std::error_code>(
          queue_, [weakSelf = weak_from_this(), label, n, next = std::move(next), quietEnd](
                      Bytes content, bool isComplete, std::error_code error) {
            auto self = weakSelf.lock();
            if (!self || self->tornDown_) return;
            if (error) {
              self->logNegotiationFailure("fail: " + label + " read",
                                          "fail: " + label + " read: " + error.message());
              self->teardown();
              return;
            }
            if (content.size() == n) {
              next(std::move(content));
              return;
            }
            if (!(quietEnd && isComplete && content.empty())) {
              self->logNegotiationFailure("fail: " + label + " read short or EOF",
                                          "fail: " + label + " read short or EOF (isComplete=" +
                                              (isComplete ? "true" : "false") + ")");
            }
            self->teardown();
          }));
}

void MuxSOCKS5Bridge::handleGreeting(Bytes greeting) {
  if (greeting[0] != socksVersion) {
    logNegotiationFailure("fail: not SOCKS5",
                          "fail: not SOCKS5 (ver=" + std::to_string(greeting[0]) + ")");
    teardown();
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
        if (!self || self->tornDown_) return;
        if (error) {
          self->logNegotiationFailure("fail: nego reply", "fail: nego reply: " + error.message());
          self->teardown();
          return;
        }
        self->readExact(
            "request", 5, [raw = self.get()](Bytes head) { raw->readRequestRest(std::move(head)); },
            true);
      }));
}

void MuxSOCKS5Bridge::readRequestRest(Bytes head) {
  // The head holds the address's first byte already.
  const auto address = MuxEndpoint::addressBytes(head[3], head[4]);
  if (!address) {
    sendReply(Reply::addressTypeNotSupported);
    teardown();
    return;
  }
  readExact("request", *address - 1, [this, head = std::move(head)](Bytes tail) mutable {
    head.insert(head.end(), tail.begin(), tail.end());
    handleRequest(std::move(head));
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
  waitForSynAck(std::move(stream), 0.0, false);
}

MuxStreamConduit::Configure MuxSOCKS5Bridge::streamCallbacks() {
  // Installed on the carrier's queue before any frame of the stream is handled, so a fast
  // answer cannot reach the stream ahead of them; each hops to this queue.
  return [weakSelf = weak_from_this(), weakQueue = std::weak_ptr<SerialQueue>(queue_)](
             const std::shared_ptr<MuxStream>& stream) {
    stream->setOnData(
        [weakSelf, weakQueue, inbox = std::make_shared<RemoteDataInbox>()](Bytes bytes) {
          auto queue = weakQueue.lock();
          if (!queue || !inbox->push(std::move(bytes))) return;
          queue->async([weakSelf, inbox] {
            auto batch = inbox->take();
            const auto self = weakSelf.lock();
            if (!self) return;
            for (auto& payload : batch) self->deliverRemoteData(std::move(payload));
          });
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
    stream->setOnPeerFin([weakSelf, weakQueue] {
      if (auto queue = weakQueue.lock()) {
        queue->async([weakSelf] {
          if (auto self = weakSelf.lock()) self->handlePeerFin();
        });
      }
    });
  };
}

void MuxSOCKS5Bridge::waitForSynAck(std::shared_ptr<MuxStream> stream, double waited,
                                    bool pendingSent) {
  const MuxStreamState state = stream->state();
  if (state == MuxStreamState::closed) {
    logOpenFailure(stream, std::nullopt);
    sendReply(Reply::connectionRefused);
    teardown();
    return;
  }
  // A FIN from the phone can only follow its SYN_ACK ok, so half-closed-remote was open.
  if (state == MuxStreamState::open || state == MuxStreamState::halfClosedRemote) {
    if (waited >= openSlowSeconds) {
      log_("open SLOW " + stream->destination().description() + ": " +
           formatSeconds("%.1f", waited) + "s");
    }
    sendReply(Reply::succeeded);
    startPumping();
    return;
  }
  waited += synAckPollSeconds;
  if (!pendingSent && waited >= openPendingSeconds) {
    pendingSent = true;
    if (hooks_.onOpenPending) hooks_.onOpenPending();
  }
  if (waited >= synAckLimitSeconds) {
    logOpenFailure(stream, "no SYN_ACK from the phone in " +
                               std::to_string(static_cast<int>(synAckLimitSeconds)) + "s");
    sendReply(Reply::ttlExpired);
    teardown();
    return;
  }
  queue_->after(synAckPollInterval,
                [self = shared_from_this(), stream = std::move(stream), waited, pendingSent] {
                  self->waitForSynAck(stream, waited, pendingSent);
                });
}

void MuxSOCKS5Bridge::logOpenFailure(const std::shared_ptr<MuxStream>& stream,
                                     std::optional<std::string> reason) {
  if (openFailureLogged_ || tornDown_) return;
  openFailureLogged_ = true;
  if (!reason) {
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
  auto held = std::exchange(heldData_, {});
  for (auto& bytes : held) writeToClient(std::move(bytes));
  if (std::exchange(heldFin_, false)) sendWriteClose();
  receiveUpload();
}

void MuxSOCKS5Bridge::receiveUpload() {
  conn_->receive(
      1, uploadChunkBytes,
      onQueue<Bytes, bool, std::error_code>(
          queue_,
          [weakSelf = weak_from_this()](Bytes chunk, bool isComplete, std::error_code error) {
            auto self = weakSelf.lock();
            if (!self || (self->tornDown_ && chunk.empty())) return;
            if (chunk.empty()) {
              self->continueUpload(isComplete, error);
              return;
            }
            self->lastActivityAt_ = self->queue_->now();
            if (!self->hooks_.sendToStream) {
              self->continueUpload(isComplete, error);
              return;
            }
            const std::weak_ptr<SerialQueue> weakQueue = self->queue_;
            self->hooks_.sendToStream(std::move(chunk), [weakSelf, weakQueue, isComplete, error] {
              if (auto queue = weakQueue.lock()) {
                queue->async([weakSelf, isComplete, error] {
                  if (auto self = weakSelf.lock()) self->continueUpload(isComplete, error);
                });
              }
            });
          }));
}

void MuxSOCKS5Bridge::continueUpload(bool isComplete, std::error_code error) {
  if (!isComplete && !error) {
    if (!tornDown_) receiveUpload();
    return;
  }
  if (error) {
    log_("local read ended: " + error.message());
  } else {
    clientEnded_ = true;
  }
  if (stream_ && hooks_.sendFinClosure) hooks_.sendFinClosure(stream_);
}

void MuxSOCKS5Bridge::deliverRemoteData(Bytes bytes) {
  if (tornDown_) return;
  lastActivityAt_ = queue_->now();
  if (hooks_.onRemoteData) hooks_.onRemoteData(bytes.size());
  if (!replyDone_) {
    heldData_.push_back(std::move(bytes));
    return;
  }
  writeToClient(std::move(bytes));
}

void MuxSOCKS5Bridge::writeToClient(Bytes bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  // Runs on the connection's queue: the credit touches no bridge state (the hooks are fixed
  // before start) and goes straight to the carrier's queue. The stream hands credit back only
  // in steps of windowUpdateThreshold, so smaller amounts are gathered here first: the phone
  // sees the same WINDOW_UPDATEs, and the carrier's queue a hop per step, not per write.
  conn_->send(std::move(bytes), [returnCredit = hooks_.returnCredit, stream = stream_, n,
                                 due = creditDue_](std::error_code) {
    if (!stream || !returnCredit) return;
    *due += n;
    if (*due >= MuxStream::windowUpdateThreshold) returnCredit(stream, std::exchange(*due, 0));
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
  heldData_.clear();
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
  const auto idle = queue_->now() - lastActivityAt_;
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
  heldData_.clear();
  heldFin_ = false;
  if (!handedOff_) conn_->cancel();
}

}  // namespace velmora
