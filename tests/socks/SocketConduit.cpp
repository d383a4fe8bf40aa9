#include "tests/socks/SocketConduit.h"

namespace velmora::sockstest {

namespace {
constexpr std::size_t readChunkBytes = 256 * 1024;
}

std::shared_ptr<SocketConduit> SocketConduit::connect(std::uint16_t port, MuxChannelType type) {
  auto conduit = std::shared_ptr<SocketConduit>(new SocketConduit(port, type));
  conduit->start();
  return conduit;
}

SocketConduit::SocketConduit(std::uint16_t port, MuxChannelType type)
    : port_(port),
      queue_(SerialQueue::create("test.socket-conduit", SerialQueue::Kind::dedicated)),
      channel_(MuxChannel::create(type, MuxChannel::defaultLocalReceiveWindow)) {}

SocketConduit::~SocketConduit() {
  if (conn_) conn_->cancel();
}

void SocketConduit::start() {
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.noDelay = true;
  conn_ = Connection::create(NetworkEndpoint{"127.0.0.1", port_}, parameters);
  const std::weak_ptr<SocketConduit> weakSelf = weak_from_this();
  conn_->setStateHandler([weakSelf](const NetworkState& state) {
    if (auto self = weakSelf.lock()) self->handleState(state);
  });
  queue_->sync([&] {
    channel_->setSendBytes(
        [weakConn = std::weak_ptr<Connection>(conn_)](Bytes frame, MuxCompletion written) {
          auto conn = weakConn.lock();
          if (!conn) {
            if (written) written();
            return;
          }
          conn->send(std::move(frame), [written = std::move(written)](std::error_code) {
            if (written) written();
          });
        });
  });
  conn_->start(queue_);
}

void SocketConduit::handleState(const NetworkState& state) {
  if (state.kind == NetworkState::Kind::ready) {
    ready_ = true;
    readLoop();
  } else if (state.kind == NetworkState::Kind::failed ||
             state.kind == NetworkState::Kind::cancelled) {
    ready_ = false;
    channel_->setSendBytes(nullptr);
    channel_->closeAllStreams();
  }
  readyChanged_.notify_all();
}

void SocketConduit::readLoop() {
  conn_->receive(
      1, readChunkBytes,
      [weakSelf = weak_from_this()](Bytes content, bool isComplete, std::error_code error) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!content.empty()) self->channel_->feed(content);
        if (isComplete || error) {
          self->conn_->cancel();
          return;
        }
        self->readLoop();
      });
}

bool SocketConduit::waitReady(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return readyChanged_.wait_for(lock, limit, [this] { return ready_.load(); });
}

void SocketConduit::close() {
  if (conn_) conn_->cancel();
}

template <class F>
void SocketConduit::withChannel(F&& fn) {
  queue_->async([weakSelf = weak_from_this(), fn = std::forward<F>(fn)]() mutable {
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
  withChannel([stream](MuxChannel& c) { c.sendFinWhenDrained(stream); });
}

void SocketConduit::reset(const std::shared_ptr<MuxStream>& stream) {
  withChannel([stream](MuxChannel& c) { c.reset(stream); });
}

void SocketConduit::returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) {
  withChannel([stream, bytes](MuxChannel& c) { c.returnCredit(stream, bytes); });
}

}  // namespace velmora::sockstest
