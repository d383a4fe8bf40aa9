/*
 * Carries a MuxChannel over one pipe for the side that opens streams, with a serial queue running
 * both the pipe's handlers and the calls made from other threads. Opens and close() wait for the
 * queue, so they can hand back a result or a finished state; sends, FINs, resets and credit are
 * posted and return at once. teardown sets channel_ to null, and queued calls and pipe handlers
 * test for that null to see that the pipe has ended.
 */
#include "tests/peer/PipeConduit.h"

#include <signal.h>
#include <sys/socket.h>

#include <asio/write.hpp>
#include <cstdio>
#include <cstdlib>

namespace velmora::testpeer {

std::pair<UniqueFd, UniqueFd> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// release() passes the descriptor to pipe_, leaving one owner to close it. queue_ has to be
// declared before pipe_, which is built on its executor.
PipeConduit::PipeConduit(Token, UniqueFd pipe, MuxChannelType type)
    : queue_(SerialQueue::create("velmora.test.pipe", SerialQueue::Kind::dedicated)),
      pipe_(queue_->executor(), pipe.release()),
      type_(type) {
  // Written with write(2): a phone that has gone must fail the write, not the process.
  signal(SIGPIPE, SIG_IGN);
}

std::shared_ptr<PipeConduit> PipeConduit::create(UniqueFd pipe, MuxChannelType type) {
  auto self = std::make_shared<PipeConduit>(Token{}, std::move(pipe), type);
  // start() needs weak_from_this(), which is empty during construction, so it runs here, on the
  // queue that owns the channel. The wait means the caller receives a conduit that is already
  // reading.
  self->queue_->sync([&] { self->start(); });
  return self;
}

void PipeConduit::start() {
  channel_ = MuxChannel::create(type_, MuxChannel::defaultLocalReceiveWindow);
  std::weak_ptr<PipeConduit> weak = weak_from_this();
  channel_->setSendBytes([weak](Bytes bytes, MuxCompletion written) {
    if (auto self = weak.lock()) {
      self->write(std::move(bytes), std::move(written));
    } else if (written) {
      written();
    }
  });
  channel_->setOnAccept([weak](const std::shared_ptr<MuxStream>& s) {
    auto self = weak.lock();
    if (!self || !self->channel_) return;
    ++self->rejected_;
    self->channel_->reset(s);  // only this side opens streams
  });
  channel_->setOnChannelError([weak](const MuxFrameDecodeError& e) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->errorMutex_);
      self->error_ = e;
    }
    // The error is stored first: teardown clears ready_, and a thread that then sees the pipe gone
    // can already read the cause.
    self->teardown();
  });
  ready_ = true;
  readPipe();
}

void PipeConduit::readPipe() {
  pipe_.async_read_some(asio::buffer(buffer_),
                        [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                          if (!self->channel_) return;
                          if (n > 0) self->channel_->feed(ByteView(self->buffer_.data(), n));
                          if (ec) return self->teardown();
                          if (self->channel_) self->readPipe();
                        });
}

void PipeConduit::write(Bytes bytes, MuxCompletion written) {
  writes_.push_back({std::move(bytes), std::move(written)});
  if (!writing_) writeNext();
}

void PipeConduit::writeNext() {
  if (writes_.empty() || !channel_) {
    writing_ = false;
    return;
  }
  writing_ = true;
  // The frame stays at the front until the handler pops it, since the write refers to its bytes.
  asio::async_write(pipe_, asio::buffer(writes_.front().bytes),
                    [self = shared_from_this()](const std::error_code& ec, std::size_t) {
                      if (!self->channel_) return;  // teardown ran the completions
                      auto done = std::move(self->writes_.front().written);
                      self->writes_.pop_front();
                      if (done) done();
                      if (ec) return self->teardown();
                      self->writeNext();
                    });
}

void PipeConduit::teardown() {
  if (!channel_) return;
  // Nulled before the streams close, so code that runs during the steps below sees the pipe as
  // ended and a second teardown returns at once. The local keeps the channel alive meanwhile.
  const auto channel = std::exchange(channel_, nullptr);
  std::error_code ec;
  pipe_.close(ec);
  channel->closeAllStreams();
  channel->setSendBytes({});
  // Taken after closeAllStreams so that a frame queued by it is included. The loop runs on a local
  // deque, which a completion cannot change.
  auto writes = std::move(writes_);
  writes_.clear();
  writing_ = false;
  for (auto& w : writes) {
    if (w.written) w.written();
  }
  // Last: whoever sees the pipe gone also sees every stream closed.
  ready_ = false;
}

void PipeConduit::close() {
  queue_->sync([this] { teardown(); });
}

std::optional<MuxFrameDecodeError> PipeConduit::channelError() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

std::shared_ptr<MuxStream> PipeConduit::openStream(const MuxEndpoint& destination) {
  return openStreamConfigured(destination, {});
}

std::shared_ptr<MuxStream> PipeConduit::openStreamConfigured(const MuxEndpoint& destination,
                                                             Configure configure) {
  // configure runs in the same queue turn as the open, so handlers it installs are in place before
  // a reply can be read. After the pipe has ended the result is null and configure is not called.
  return queue_->sync([&]() -> std::shared_ptr<MuxStream> {
    if (!channel_) return nullptr;
    auto stream = channel_->openStream(destination);
    if (configure) configure(stream);
    return stream;
  });
}

void PipeConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) {
  queue_->async([weak = weak_from_this(), stream, bytes = std::move(bytes)]() mutable {
    auto self = weak.lock();
    if (self && self->channel_) self->channel_->send(stream, std::move(bytes));
  });
}

void PipeConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                       MuxCompletion completion) {
  // With the pipe ended the bytes are dropped but the completion still runs, so a caller waiting
  // for it is not left hanging.
  queue_->async([weak = weak_from_this(), stream, bytes = std::move(bytes),
                 completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (self && self->channel_) {
      self->channel_->send(stream, std::move(bytes), std::move(completion));
    } else if (completion) {
      completion();
    }
  });
}

void PipeConduit::sendFin(const std::shared_ptr<MuxStream>& stream) {
  // Posted to the same queue as the sends, so a FIN requested after a send on one thread stays
  // behind it.
  queue_->async([weak = weak_from_this(), stream] {
    auto self = weak.lock();
    if (self && self->channel_) self->channel_->sendFinWhenDrained(stream);
  });
}

void PipeConduit::reset(const std::shared_ptr<MuxStream>& stream) {
  queue_->async([weak = weak_from_this(), stream] {
    auto self = weak.lock();
    if (self && self->channel_) self->channel_->reset(stream);
  });
}

void PipeConduit::returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
  queue_->async([weak = weak_from_this(), stream, bytes] {
    auto self = weak.lock();
    if (self && self->channel_) self->channel_->returnCredit(stream, bytes);
  });
}

}  // namespace velmora::testpeer
