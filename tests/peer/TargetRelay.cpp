/*
 * Dials one stream's destination, answers with the result, and then carries bytes both ways. Work
 * is split between two loops: the stream, the channel and finished_ are used on the channel's
 * loop, the tcp socket, resolver and write queue on the target's, and onTarget and onChannel post
 * steps across. A tcp relay goes through start, resolved and connected, then readTarget and
 * fromTarget one way, fromComputer and writeNext the other. A udp relay has one executor for both
 * roles and sends straight from fromComputer. finish() does its work once.
 */
#include "tests/peer/TargetRelay.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

namespace velmora::testpeer {

namespace {
constexpr std::size_t chunkBytes = PayloadPool::bufferBytes;

MuxSynAckStatus statusFor(const std::error_code& ec) {
  if (ec == asio::error::connection_refused) return MuxSynAckStatus::connectionRefused;
  // The dial timer cancels the resolver and closes the socket, so a dial cut short by it comes
  // back as operation_aborted and counts as unreachable.
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
      ec == asio::error::timed_out || ec == asio::error::operation_aborted ||
      ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
    return MuxSynAckStatus::hostUnreachable;
  }
  return MuxSynAckStatus::generalFailure;
}
}  // namespace

TargetRelay::TargetRelay(PeerContext& ctx, const asio::any_io_executor& executor,
                         std::weak_ptr<MuxChannel> channel, std::shared_ptr<MuxStream> stream,
                         std::shared_ptr<PayloadPool> payloads, Answer answer, Done done)
    : ctx_(ctx),
      channel_(std::move(channel)),
      stream_(std::move(stream)),
      payloads_(std::move(payloads)),
      answer_(std::move(answer)),
      done_(std::move(done)),
      udp_(stream_->channelType() == MuxChannelType::udp),
      channelLoop_(executor),
      targetLoop_(udp_ ? executor : ctx.targetLoop()),
      udpSocket_(executor),
      dialTimer_(executor),
      resolver_(targetLoop_),
      tcp_(targetLoop_) {}

template <class F>
void TargetRelay::onTarget(F&& fn) {
  // post never runs fn inside this call, so on a shared loop the caller's handler ends first. The
  // strong reference keeps the relay alive until fn has run.
  asio::post(targetLoop_,
             [self = shared_from_this(), fn = std::forward<F>(fn)]() mutable { fn(*self); });
}

template <class F>
void TargetRelay::onChannel(F&& fn) {
  asio::post(channelLoop_,
             [self = shared_from_this(), fn = std::forward<F>(fn)]() mutable { fn(*self); });
}

void TargetRelay::start() {
  installCallbacks();
  const auto& dest = stream_->destination();
  std::string port = std::to_string(dest.port());
  std::string host;
  if (const auto* v4 = std::get_if<MuxEndpoint::IPv4>(&dest.value())) {
    host = asio::ip::address_v4(v4->addr).to_string();
  } else if (const auto* v6 = std::get_if<MuxEndpoint::IPv6>(&dest.value())) {
    host = asio::ip::address_v6(v6->addr).to_string();
  } else {
    host = std::get<MuxEndpoint::Domain>(dest.value()).name;
  }
  dialTimer_.expires_after(ctx_.behaviour().dialTimeout);
  dialTimer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->finished_ || !self->answer_) return;
    // The timer sends no answer itself. It aborts the pending operation, whose handler then
    // reports the failure through dialFailed. A non-empty answer_ means the dial is still
    // undecided.
    self->onTarget([](TargetRelay& r) {
      r.resolver_.cancel();
      std::error_code cec;
      r.tcp_.close(cec);
    });
  });
  onTarget([host = std::move(host), port = std::move(port)](TargetRelay& r) {
    r.resolver_.async_resolve(
        host, port, [self = r.shared_from_this()](const std::error_code& ec, auto results) {
          self->onChannel([ec, results](TargetRelay& c) { c.resolved(ec, results); });
        });
  });
}

void TargetRelay::resolved(const std::error_code& ec,
                           const asio::ip::tcp::resolver::results_type& results) {
  if (finished_) return;
  if (ec || results.empty()) return dialFailed(ec ? ec : asio::error::host_not_found);
  if (udp_) {
    // The tcp resolver's first address and port are reused for udp. Connecting a udp socket sends
    // nothing, so ok here says that the local setup worked, not that the target replied.
    const auto target = results.begin()->endpoint();
    const asio::ip::udp::endpoint to(target.address(), target.port());
    std::error_code uec;
    udpSocket_.open(to.protocol(), uec);
    if (!uec) udpSocket_.connect(to, uec);
    if (uec) return dialFailed(uec);
    finishAnswer(MuxSynAckStatus::ok);
    if (!finished_) readDatagram();
    return;
  }
  onTarget([results](TargetRelay& r) {
    asio::async_connect(r.tcp_, results,
                        [self = r.shared_from_this()](const std::error_code& cec, const auto&) {
                          if (!cec) self->tcp_.set_option(asio::ip::tcp::no_delay(true));
                          self->onChannel([cec](TargetRelay& c) { c.connected(cec); });
                        });
  });
}

void TargetRelay::connected(const std::error_code& ec) {
  if (finished_) return;
  if (ec) return dialFailed(ec);
  finishAnswer(MuxSynAckStatus::ok);
  if (!finished_) onTarget([](TargetRelay& r) { r.readTarget(); });
}

void TargetRelay::dialFailed(const std::error_code& ec) {
  finishAnswer(statusFor(ec));
}

void TargetRelay::finishAnswer(MuxSynAckStatus status) {
  dialTimer_.cancel();
  // Emptying answer_ limits the relay to one answer and tells the dial timer it is too late. If
  // the stream closed during the dial, finish() runs and no status is reported, hence the
  // finished_ checks after the calls with ok.
  auto answer = std::exchange(answer_, {});
  if (streamClosed_ || !answer) return finish();  // the computer gave up while we dialled
  answer(status);
}

void TargetRelay::installCallbacks() {
  std::weak_ptr<TargetRelay> weak = weak_from_this();
  stream_->setOnData([weak](Bytes b) {
    if (auto self = weak.lock()) self->fromComputer(std::move(b));
  });
  stream_->setOnPeerFin([weak] {
    if (auto self = weak.lock()) self->macFin();
  });
  stream_->setOnClose([weak] {
    if (auto self = weak.lock()) self->streamClosed();
  });
}

void TargetRelay::fromComputer(Bytes bytes) {
  if (finished_) return;
  if (udp_) {
    std::error_code ec;
    udpSocket_.send(asio::buffer(bytes), 0, ec);  // a datagram that does not go is lost
    if (!ec) ++ctx_.counters.datagramsToTargets;
    return;
  }
  ctx_.counters.bytesToTargets += bytes.size();
  onTarget([bytes = std::move(bytes)](TargetRelay& r) mutable {
    r.toTarget_.push_back(std::move(bytes));
    if (!r.writing_) r.writeNext();
  });
}

void TargetRelay::macFin() {
  macFin_ = true;
  if (udp_) return;
  onTarget([](TargetRelay& r) {
    // The shutdown is not done here, as bytes received before the FIN may still be queued.
    // writeNext performs it once toTarget_ is empty; if a write is running, its handler gets
    // there.
    r.shutdownWhenWritten_ = true;
    if (!r.writing_) r.writeNext();
  });
}

// Target side: writes what the computer sent in order; once the queue is empty, ends the target's
// side as asked.
void TargetRelay::writeNext() {
  if (!tcp_.is_open()) toTarget_.clear();  // never connected, or already finished
  if (toTarget_.empty()) {
    writing_ = false;
    if (shutdownWhenWritten_) {
      std::error_code ec;
      tcp_.shutdown(asio::socket_base::shutdown_send, ec);
    }
    if (finishWhenWritten_) onChannel([](TargetRelay& c) { c.finish(); });
    return;
  }
  writing_ = true;
  // The front element must stay in place until the handler pops it; later data is pushed behind
  // it. A failed write resets the stream from the channel's loop, where the channel is used.
  asio::async_write(tcp_, asio::buffer(toTarget_.front()),
                    [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                      if (ec) {
                        self->writing_ = false;
                        return self->onChannel([](TargetRelay& c) {
                          if (c.finished_) return;
                          if (auto ch = c.channel_.lock()) ch->reset(c.stream_);
                          c.finish();
                        });
                      }
                      self->toTarget_.pop_front();
                      self->writeNext();
                    });
}

// Target side: reads into whichever payload set the channel has given back, so the next read
// is already under way while the channel sends the last one.
void TargetRelay::readTarget() {
  if (reading_ || !tcp_.is_open()) return;
  // The next set is still with the channel, so reading pauses and the target's data waits in its
  // socket. The completion made in fromTarget calls readTarget again when the set comes back.
  if (!setFree_[nextSet_]) return hold(true);
  hold(false);
  const std::size_t set = nextSet_;
  reading_ = true;
  // Until the completion hands it back, this set belongs to the read and then to the channel's
  // loop, which moves its payloads out. setFree_ keeps the two loops off the same buffers.
  setFree_[set] = false;
  std::array<asio::mutable_buffer, chunksPerRead> buffers;
  for (std::size_t i = 0; i < chunksPerRead; ++i) {
    Bytes& payload = sets_[set][i];
    // A payload the channel has taken left an empty buffer behind.
    if (payload.size() < chunkBytes) payload = payloads_->take();
    buffers[i] = asio::buffer(payload);
  }
  tcp_.async_read_some(
      buffers, [self = shared_from_this(), set](const std::error_code& ec, std::size_t n) {
        self->reading_ = false;
        self->nextSet_ = 1 - set;
        self->onChannel([ec, n, set](TargetRelay& c) { c.fromTarget(ec, n, set); });
        if (!ec && n > 0) self->readTarget();
      });
}

void TargetRelay::fromTarget(const std::error_code& ec, std::size_t n, std::size_t set) {
  if (finished_ || streamClosed_) return;
  auto ch = channel_.lock();
  if (!ch) return finish();
  if (n > 0) {
    ctx_.counters.bytesFromTargets += n;
    // Each filled payload goes to the channel as it is; the set is read into again once the
    // channel has taken the last of them.
    for (std::size_t i = 0, at = 0; at < n; ++i, at += chunkBytes) {
      // If a read filled two chunks and 100 bytes, the payloads are one chunk, one chunk and 100
      // bytes. at + len equals n for the third, so that one carries the completion that frees the
      // set.
      const std::size_t len = std::min(chunkBytes, n - at);
      Bytes payload = std::move(sets_[set][i]);
      payload.resize(len);
      MuxCompletion taken;
      if (at + len == n) {
        taken = [weak = weak_from_this(), set] {
          auto s = weak.lock();
          if (s && !s->finished_ && !s->streamClosed_) {
            s->onTarget([set](TargetRelay& r) {
              r.setFree_[set] = true;
              r.readTarget();
            });
          }
        };
      }
      ch->send(stream_, std::move(payload), std::move(taken));
    }
    return;
  }
  // End of file becomes a FIN behind the data already sent, and the computer's direction stays
  // open; other errors reset the stream.
  if (ec == asio::error::eof) {
    ch->sendFinWhenDrained(stream_);
  } else if (ec) {
    ch->reset(stream_);
  }
}

void TargetRelay::hold(bool held) {
  // Ignoring a repeated value keeps one relay from adding more than one to heldRelays; finish()
  // takes back a hold that is still counted.
  if (held == held_) return;
  held_ = held;
  if (held) {
    ++ctx_.counters.heldRelays;
  } else {
    --ctx_.counters.heldRelays;
  }
}

void TargetRelay::readDatagram() {
  udpSocket_.async_receive(
      asio::buffer(buffer_), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
        if (self->finished_ || ec) return;
        if (auto ch = self->channel_.lock()) {
          ++self->ctx_.counters.datagramsFromTargets;
          // Copied out of buffer_, so the next receive can reuse it.
          ch->send(self->stream_, Bytes(self->buffer_.data(), self->buffer_.data() + n));
        }
        self->readDatagram();
      });
}

void TargetRelay::streamClosed() {
  streamClosed_ = true;
  if (udp_) return finish();
  // What the computer sent before it closed still goes to the target first.
  onTarget([](TargetRelay& r) {
    r.finishWhenWritten_ = true;
    if (!r.writing_) r.writeNext();
  });
}

// Unlike streamClosed, this does not wait for queued tcp bytes: finish() posts the socket's close
// whatever is left in toTarget_.
void TargetRelay::stop() {
  streamClosed_ = true;
  finish();
}

void TargetRelay::finish() {
  if (finished_) return;
  finished_ = true;
  // done_ may drop the owner's reference, so this one holds the relay until the call ends.
  const auto keep = shared_from_this();
  std::error_code ec;
  dialTimer_.cancel();
  udpSocket_.close(ec);
  if (!udp_) {
    // The resolver and tcp socket are used on the target loop, so they are closed there; the udp
    // socket is used on this loop and closes directly.
    onTarget([](TargetRelay& r) {
      std::error_code cec;
      r.resolver_.cancel();
      r.tcp_.close(cec);
      r.hold(false);
    });
  }
  stream_->setOnData({});
  stream_->setOnPeerFin({});
  stream_->setOnClose({});
  if (auto done = std::exchange(done_, {})) done();
}

}  // namespace velmora::testpeer
