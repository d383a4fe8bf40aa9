#include "tests/socks/SocketConduit.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>

namespace velmora::sockstest {

namespace {
constexpr std::size_t maxFramesPerWrite = 64;
}

std::shared_ptr<SocketConduit> SocketConduit::connect(std::uint16_t port, MuxChannelType type) {
  auto conduit = std::shared_ptr<SocketConduit>(new SocketConduit(port, type));
  // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object.
  conduit->start();
  return conduit;
}

SocketConduit::SocketConduit(std::uint16_t port, MuxChannelType type)
    : port_(port),
      queue_(SerialQueue::create("test.socket-conduit", SerialQueue::Kind::dedicated)),
      channel_(MuxChannel::create(type, MuxChannel::defaultLocalReceiveWindow)),
      socket_(queue_->executor()) {}

SocketConduit::~SocketConduit() {
  close();
}

void SocketConduit::start() {
  queue_->sync([&] {
    channel_->setSendBytes([weakSelf = weak_from_this()](Bytes frame, MuxCompletion written) {
      auto self = weakSelf.lock();
      if (!self) {
        // The completion runs even when the conduit is gone, so a sender waiting for it is not
        // left hanging.
        if (written) written();
        return;
      }
      self->writeFrame(std::move(frame), std::move(written));
    });
    const asio::ip::tcp::endpoint peer(asio::ip::make_address_v4("127.0.0.1"), port_);
    socket_.async_connect(peer, [weakSelf = weak_from_this()](const std::error_code& error) {
      if (auto self = weakSelf.lock()) self->connected(error);
    });
  });
}

void SocketConduit::connected(const std::error_code& error) {
  if (error) {
    teardown();
    return;
  }
  // Small frames go out at once instead of waiting to be merged with later ones.
  socket_.set_option(asio::ip::tcp::no_delay(true));
  {
    // Setting the flag under the lock keeps a thread in waitReady() from missing the notification
    // between its check and its sleep.
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  readyChanged_.notify_all();
  readLoop();
}

void SocketConduit::readLoop() {
  socket_.async_read_some(
      asio::buffer(readBuffer_),
      [weakSelf = weak_from_this()](const std::error_code& error, std::size_t n) {
        auto self = weakSelf.lock();
        if (!self) return;
        // Comes before the error check, so bytes delivered together with an error still reach the
        // channel.
        if (n > 0) self->channel_->feed(ByteView(self->readBuffer_.data(), n));
        if (error) {
          self->teardown();
          return;
        }
        // The next read starts only after the feed, because both use the one readBuffer_.
        self->readLoop();
      });
}

void SocketConduit::writeFrame(Bytes frame, MuxCompletion written) {
  // Before the connection is up and after teardown a frame is dropped, but its completion still
  // runs.
  if (!ready_) {
    if (written) written();
    return;
  }
  writes_.push_back({std::move(frame), std::move(written)});
  // With a write under way the frame just waits in writes_; that write's handler picks it up.
  if (inFlight_ == 0) writeNext();
}

void SocketConduit::writeNext() {
  // 150 waiting frames, for example, go out as 64, 64 and 22.
  inFlight_ = std::min(writes_.size(), maxFramesPerWrite);
  if (inFlight_ == 0) return;
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(inFlight_);
  // These buffers only point at the frames, which therefore stay in writes_ until the write is
  // over.
  for (std::size_t i = 0; i < inFlight_; ++i) buffers.push_back(asio::buffer(writes_[i].frame));
  asio::async_write(socket_, buffers,
                    [weakSelf = weak_from_this()](const std::error_code& error, std::size_t) {
                      auto self = weakSelf.lock();
                      if (!self) return;
                      const std::size_t done = std::exchange(self->inFlight_, 0);
                      for (std::size_t i = 0; i < done && !self->writes_.empty(); ++i) {
                        auto written = std::move(self->writes_.front().written);
                        self->writes_.pop_front();
                        if (written) written();
                      }
                      if (error) {
                        self->teardown();
                        return;
                      }
                      self->writeNext();
                    });
}

void SocketConduit::teardown() {
  // Cleared first, so a frame sent from one of the completions below is refused rather than
  // queued.
  ready_ = false;
  readyChanged_.notify_all();
  std::error_code ignored;
  socket_.close(ignored);
  channel_->setSendBytes(nullptr);
  // The list is emptied before the completions run, so they find no old entries in writes_.
  auto writes = std::exchange(writes_, {});
  inFlight_ = 0;
  for (auto& w : writes) {
    if (w.written) w.written();
  }
  channel_->closeAllStreams();
}

bool SocketConduit::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Teardown also notifies but leaves the flag false, so after a failed connect this waits out the
  // whole limit and returns false.
  return readyChanged_.wait_for(lock, limit, [this] { return ready_.load(); });
}

void SocketConduit::close() {
  // On the queue itself the teardown runs directly, since a sync from there would wait for the
  // very work it is part of.
  if (queue_->isCurrent()) {
    teardown();
    return;
  }
  queue_->sync([this] { teardown(); });
}

template <class F>
void SocketConduit::withChannel(F&& fn) {
  queue_->async([weakSelf = weak_from_this(), fn = std::forward<F>(fn)]() mutable {
    // If the conduit is gone, fn is dropped without a word, so this suits only calls that have no
    // completion to run.
    if (auto self = weakSelf.lock()) fn(*self->channel_);
  });
}

std::shared_ptr<MuxStream> SocketConduit::openStream(const MuxEndpoint& destination) {
  return openStreamConfigured(destination, nullptr);
}

std::shared_ptr<MuxStream> SocketConduit::openStreamConfigured(const MuxEndpoint& destination,
                                                               Configure configure) {
  return queue_->sync([&]() -> std::shared_ptr<MuxStream> {
    if (!ready_) return nullptr;
    auto stream = channel_->openStream(destination);
    // Runs in the same turn of the queue as the open, so the stream's handlers are in place before
    // any answer can be fed to the channel.
    if (configure) configure(stream);
    return stream;
  });
}

void SocketConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) {
  withChannel([stream, bytes = std::move(bytes)](MuxChannel& c) mutable {
    c.send(stream, std::move(bytes));
  });
}

void SocketConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                         MuxCompletion completion) {
  // Posts by itself instead of through withChannel, because the completion must run even when the
  // conduit no longer exists.
  queue_->async([weakSelf = weak_from_this(), stream, bytes = std::move(bytes),
                 completion = std::move(completion)]() mutable {
    auto self = weakSelf.lock();
    if (!self) {
      if (completion) completion();
      return;
    }
    self->channel_->send(stream, std::move(bytes), std::move(completion));
  });
}

void SocketConduit::sendFin(const std::shared_ptr<MuxStream>& stream) {
  // Queued behind earlier send() calls from the same thread, so their bytes are with the channel
  // before the FIN is asked for.
  withChannel([stream](MuxChannel& c) { c.sendFinWhenDrained(stream); });
}

void SocketConduit::reset(const std::shared_ptr<MuxStream>& stream) {
  withChannel([stream](MuxChannel& c) { c.reset(stream); });
}

void SocketConduit::returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
  withChannel([stream, bytes](MuxChannel& c) { c.returnCredit(stream, bytes); });
}

}  // namespace velmora::sockstest
