#include "tests/peer/PhoneChannel.h"

#include <signal.h>

#include <algorithm>
#include <asio/write.hpp>
#include <vector>

namespace velmora::testpeer {

namespace {
// A SYN_ACK ok for `id` in every byte but its version, which is 2.
Bytes badFrame(std::uint32_t id) {
  Bytes frame = MuxFrame::encode(MuxFrameType::synAck, id, Bytes{0x00});
  frame[0] = 0x02;
  return frame;
}
}  // namespace

PhoneChannel::PhoneChannel(PeerContext& ctx, asio::posix::stream_descriptor pipe,
                           MuxChannelType type, Closed onClosed, bool datagram)
    : ctx_(ctx),
      pipe_(std::move(pipe)),
      type_(type),
      onClosed_(std::move(onClosed)),
      datagram_(datagram) {
  // The pipe may be a socket written with write(2); a computer side that has gone must
  // end the channel with EPIPE, not the test process.
  signal(SIGPIPE, SIG_IGN);
}

// A shared_ptr must own the object already, because readPipe calls shared_from_this(). The channel
// is a member, so its callbacks capture a weak pointer; a strong one would make a cycle that keeps
// both alive.
void PhoneChannel::start() {
  ++ctx_.counters.channels;
  // The phone's own window is carried by each SYN_ACK; its channel only needs to accept
  // as much as it advertises.
  const PeerBehaviour b = ctx_.behaviour();
  channel_ = MuxChannel::create(type_, type_ == MuxChannelType::tcp ? b.receiveWindow : 0);
  std::weak_ptr<PhoneChannel> weak = weak_from_this();
  channel_->setSendBytes([weak](Bytes bytes, MuxCompletion written) {
    auto self = weak.lock();
    if (!self || self->closed_) {
      if (written) written();
      return;
    }
    self->write(std::move(bytes), std::move(written));
  });
  channel_->setOnAccept([weak](const std::shared_ptr<MuxStream>& s) {
    if (auto self = weak.lock()) self->onSyn(s);
  });
  channel_->setOnChannelError([weak](const MuxFrameDecodeError&) {
    if (auto self = weak.lock()) self->close();
  });
  readPipe();
}

void PhoneChannel::readPipe() {
  pipe_.async_read_some(asio::buffer(buffer_),
                        [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                          if (self->closed_) return;
                          // Bytes that come with an error are fed before the error closes the
                          // channel. A decode error reported during feed closes it too, so closed_
                          // is tested again before the next read.
                          if (n > 0) self->channel_->feed(ByteView(self->buffer_.data(), n));
                          if (ec) return self->close();
                          if (!self->closed_) self->readPipe();
                        });
}

void PhoneChannel::write(Bytes bytes, MuxCompletion written) {
  writes_.push_back({std::move(bytes), std::move(written)});
  if (!writing_) writeNext();
}

void PhoneChannel::writeNext() {
  if (writes_.empty() || closed_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // Everything queued goes out in one gathered write: one syscall for many frames.
  inFlight_ = datagram_ ? 1 : std::min(writes_.size(), maxFramesPerWrite);
  // With 100 frames queued, a stream pipe writes 64 now and leaves 36 for the next round. The
  // buffers point into writes_; appending to a deque does not move its elements, so frames may be
  // queued meanwhile.
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(inFlight_);
  for (std::size_t i = 0; i < inFlight_; ++i) buffers.push_back(asio::buffer(writes_[i].bytes));
  asio::async_write(pipe_, buffers,
                    [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                      if (self->closed_) return;
                      const std::size_t done = std::exchange(self->inFlight_, 0);
                      for (std::size_t i = 0; i < done && !self->writes_.empty(); ++i) {
                        // The completion is moved out before the pop and run after it, since it
                        // may queue frames or close the channel. writing_ is still true, so a
                        // nested write() just appends. After a failed write these completions run
                        // too, before close().
                        auto written = std::move(self->writes_.front().written);
                        self->payloads_->give(std::move(self->writes_.front().bytes));
                        self->writes_.pop_front();
                        if (written) written();
                        if (self->closed_) return;
                      }
                      if (ec) return self->close();
                      self->writeNext();
                    });
}

void PhoneChannel::onSyn(const std::shared_ptr<MuxStream>& stream) {
  // Counted after the behaviour is read, so a test that waits for the count may then
  // change the behaviour without racing this SYN.
  const PeerBehaviour b = ctx_.behaviour();
  ++ctx_.counters.syns;
  if (b.neverAnswer) return;
  if (b.answerDelay.count() > 0) {
    auto timer = std::make_shared<asio::steady_timer>(executor(), b.answerDelay);
    // The map keeps the timer alive; destroying it would cancel the wait. The handler has its own
    // copy of b, so a behaviour changed during the delay does not alter this answer.
    delayed_[stream->streamID()] = timer;
    timer->async_wait([weak = weak_from_this(), stream, b](const std::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->delayed_.erase(stream->streamID());
      // The computer may have given up meanwhile.
      if (self->channel_->stream(stream->streamID()) == stream) self->answer(stream, b);
    });
    return;
  }
  answer(stream, b);
}

void PhoneChannel::answer(const std::shared_ptr<MuxStream>& stream, const PeerBehaviour& b) {
  const std::uint32_t id = stream->streamID();
  if (b.badFrame) {
    write(badFrame(id), {});
    return;
  }
  if (b.resetStreams) {
    ++ctx_.counters.resets;
    channel_->reset(stream);
    return;
  }
  if (type_ == MuxChannelType::tcp && stream->destination() == MuxEndpoint::livenessProbe()) {
    ++ctx_.counters.probes;
    sendSynAck(stream, MuxSynAckStatus::ok, b.receiveWindow);
    const std::string line = b.probeLine + "\n";
    channel_->send(stream, Bytes(line.begin(), line.end()));
    return;
  }
  std::weak_ptr<PhoneChannel> weak = weak_from_this();
  const std::uint32_t window = b.receiveWindow;
  auto relay = std::make_shared<TargetRelay>(
      ctx_, executor(), channel_, stream, payloads_,
      [weak, stream, window](MuxSynAckStatus status) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        self->sendSynAck(stream, status, window);
        if (status != MuxSynAckStatus::ok) self->channel_->removeStream(stream);
      },
      [weak, id] {
        if (auto self = weak.lock()) self->relays_.erase(id);
      });
  relays_[id] = relay;
  relay->start();
}

void PhoneChannel::sendSynAck(const std::shared_ptr<MuxStream>& stream, MuxSynAckStatus status,
                              std::uint32_t window) {
  switch (status) {
    case MuxSynAckStatus::ok:
      ++ctx_.counters.opened;
      break;
    case MuxSynAckStatus::connectionRefused:
      ++ctx_.counters.refused;
      break;
    case MuxSynAckStatus::hostUnreachable:
      ++ctx_.counters.unreachable;
      break;
    case MuxSynAckStatus::generalFailure:
      ++ctx_.counters.failed;
      break;
  }
  Bytes payload{static_cast<std::uint8_t>(status)};
  // A tcp success appends the window to the status byte; the other answers are the status byte
  // alone.
  if (type_ == MuxChannelType::tcp && status == MuxSynAckStatus::ok) appendBE32(payload, window);
  write(MuxFrame::encode(MuxFrameType::synAck, stream->streamID(), payload), {});
}

void PhoneChannel::sendBadFrame() {
  if (!closed_) write(badFrame(0), {});
}

void PhoneChannel::close() {
  if (closed_) return;
  // Set first, so callbacks raised by the steps below turn back instead of closing again.
  closed_ = true;
  const auto keep = shared_from_this();
  std::error_code ec;
  pipe_.close(ec);
  for (auto& [id, timer] : delayed_) timer->cancel();
  delayed_.clear();
  channel_->closeAllStreams();
  channel_->setSendBytes({});
  // Moved out of the member because stop() can reach the done callback, which erases from relays_
  // and would invalidate this loop's iterator.
  auto relays = std::move(relays_);
  for (auto& [id, relay] : relays) relay->stop();
  // Covers the frames in flight too; their write handler sees closed_ and returns, so no
  // completion runs twice.
  for (auto& w : writes_) {
    if (w.written) w.written();
  }
  writes_.clear();
  if (auto cb = std::exchange(onClosed_, {})) cb(this);
}

}  // namespace velmora::testpeer
