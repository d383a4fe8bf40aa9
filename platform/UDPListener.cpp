/*
 * Serves many UDP peers over one bound socket and presents each peer as a Connection of its own.
 * UDPSocket reads datagrams on the listener's queue and sorts them by sender address into a
 * FlowShared; an unknown sender creates a new one, which the listener wraps in a FlowIO. Reads are
 * answered on the flow's own queue, while writes and close notices travel back to the socket's
 * queue. The socket outlives a cancelled listener until its last flow has closed.
 */
#include <sys/socket.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/ConnectionIO.h"
#include "platform/ListenerTransports.h"
#include "platform/SerialQueue.h"
#include "platform/SocketSupport.h"

namespace velmora {

namespace {

// Larger than any UDP payload over plain IPv4 (65535 - 20 - 8 = 65507 bytes), so a read does not
// cut one short.
constexpr std::size_t maxDatagramBytes = 65536;
// Datagrams held for a flow whose owner has not read them yet; more are dropped,
// as a full socket buffer would.
constexpr std::size_t flowInboxDatagrams = 512;

std::error_code cancelledError() {
  return std::make_error_code(std::errc::operation_canceled);
}

// What a flow and the listening socket share; touched from both queues under `mutex`.
struct FlowShared {
  net::SocketAddress peer;
  std::mutex mutex;
  std::deque<ConnectionIO::Bytes> inbox;
  std::shared_ptr<SerialQueue> queue;
  ConnectionIO::ReadHandler reader;
  bool closed = false;

  // On the socket's queue; false once the flow is closed.
  bool push(ConnectionIO::Bytes& datagram) {
    std::unique_lock lock(mutex);
    if (closed) return false;
    // A reader is parked only while the inbox is empty, and one datagram uses it up, so handing
    // over directly cannot overtake an older datagram.
    if (reader && queue) {
      auto handler = std::exchange(reader, nullptr);
      auto q = queue;
      lock.unlock();
      q->async([handler, datagram = std::move(datagram)]() mutable {
        handler({}, std::move(datagram));
      });
      return true;
    }
    // A datagram dropped for lack of room still returns true, because the flow exists and the
    // caller must not open a second one. On false, `datagram` has not been moved from and can
    // start a new flow.
    if (inbox.size() < flowInboxDatagrams) inbox.push_back(std::move(datagram));
    return true;
  }
};

// The listening UDP socket: reads every datagram, sorts it to the flow of its
// sender, and sends the flows' datagrams. Lives on the listener's start queue.
class UDPSocket : public std::enable_shared_from_this<UDPSocket> {
 public:
  using NewFlow = std::function<void(std::shared_ptr<FlowShared>)>;

  UDPSocket(std::shared_ptr<SerialQueue> queue, UniqueFd fd, NewFlow newFlow)
      : queue_(std::move(queue)),
        descriptor_(queue_->executor(), fd.release()),
        newFlow_(std::move(newFlow)) {}

  void startReceiving() { waitReadable(); }

  // The listener was cancelled: no new flows; the socket closes with the last flow.
  void stopAccepting() {
    accepting_ = false;
    // The callback is dropped here, but known flows keep receiving: deliver looks them up before
    // it checks `accepting_`.
    newFlow_ = nullptr;
    closeWhenUnused();
  }

  // From any queue.
  void sendTo(net::SocketAddress peer, ConnectionIO::Bytes content,
              std::function<void(std::error_code)> done) {
    queue_->async([self = shared_from_this(), peer, content = std::move(content),
                   done = std::move(done)]() mutable {
      self->sends_.push_back({peer, std::move(content), std::move(done)});
      self->pumpSends();
    });
  }

  // From any queue.
  void flowClosed(std::shared_ptr<FlowShared> flow) {
    queue_->async([self = shared_from_this(), flow] {
      auto it = self->flows_.find(flow->peer.key());
      // The entry may already belong to a successor. If flow A closes and its peer sends again
      // before this runs, deliver has put flow B under the same key, and erasing by key alone
      // would cut B off.
      if (it != self->flows_.end() && it->second.lock() == flow) self->flows_.erase(it);
      self->closeWhenUnused();
    });
  }

 private:
  struct PendingSend {
    net::SocketAddress peer;
    ConnectionIO::Bytes content;
    std::function<void(std::error_code)> done;
  };

  void closeWhenUnused() {
    if (accepting_ || !open_) return;
    // The map holds weak references, so entries whose flow has vanished are swept out first; they
    // would otherwise keep the socket open.
    for (auto it = flows_.begin(); it != flows_.end();) {
      auto flow = it->second.lock();
      if (!flow) {
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
    if (!flows_.empty()) return;
    open_ = false;
    std::error_code ignored;
    descriptor_.close(ignored);
    // What is left here was held back by a full socket buffer. Each sender still gets an answer,
    // with operation_canceled.
    for (auto& s : sends_) {
      if (s.done) s.done(cancelledError());
    }
    sends_.clear();
  }

  void waitReadable() {
    if (!open_) return;
    descriptor_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [weak = weak_from_this()](const std::error_code& ec) {
                             auto self = weak.lock();
                             if (!self || ec) return;
                             self->readAll();
                           });
  }

  void readAll() {
    ConnectionIO::Bytes buffer(maxDatagramBytes);
    while (open_) {
      net::SocketAddress from;
      // recvfrom overwrites this with the sender's address size, which key() depends on, so it is
      // set anew for each datagram.
      from.length = sizeof from.storage;
      const ssize_t n = ::recvfrom(descriptor_.native_handle(), buffer.data(), buffer.size(),
                                   MSG_DONTWAIT, from.get(), &from.length);
      if (n < 0) {
        if (errno == EINTR) continue;
        // EAGAIN, or an error queued by an ICMP report for one peer: wait for more.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;
      }
      deliver(from, ConnectionIO::Bytes(buffer.begin(), buffer.begin() + n));
    }
    waitReadable();
  }

  void deliver(const net::SocketAddress& from, ConnectionIO::Bytes datagram) {
    const auto key = from.key();
    if (auto it = flows_.find(key); it != flows_.end()) {
      // A flow cancelled a moment ago gives way to a new one for the same peer.
      if (auto flow = it->second.lock(); flow && flow->push(datagram)) return;
      flows_.erase(it);
    }
    if (!accepting_ || !newFlow_) return;
    auto flow = std::make_shared<FlowShared>();
    flow->peer = from;
    // No lock is needed yet, as no one else knows this flow. The first datagram waits in the inbox
    // until the new connection reads it.
    flow->inbox.push_back(std::move(datagram));
    // Only a weak reference is stored. If the callback does not take the flow, it dies when this
    // method returns, and the peer's next datagram finds an expired entry and starts afresh.
    flows_[key] = flow;
    newFlow_(flow);
  }

  // Sends in order from the front of the queue. A full socket buffer leaves the datagram in place
  // and pauses the whole queue until the socket is writable; any other error goes to that
  // datagram's callback and the next one follows.
  void pumpSends() {
    // While a wait is pending, new datagrams only join the queue, which keeps their order and
    // avoids a second wait.
    if (waitingWritable_) return;
    while (!sends_.empty()) {
      auto& s = sends_.front();
      if (!open_) {
        if (s.done) s.done(cancelledError());
        sends_.pop_front();
        continue;
      }
      const ssize_t n = ::sendto(descriptor_.native_handle(), s.content.data(), s.content.size(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT, s.peer.get(), s.peer.length);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitingWritable_ = true;
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                               [weak = weak_from_this()](const std::error_code&) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 self->waitingWritable_ = false;
                                 self->pumpSends();
                               });
        return;
      }
      const std::error_code error = n < 0 ? net::lastError() : std::error_code();
      if (s.done) s.done(error);
      sends_.pop_front();
    }
  }

  const std::shared_ptr<SerialQueue> queue_;
  asio::posix::stream_descriptor descriptor_;
  NewFlow newFlow_;
  bool open_ = true;
  bool accepting_ = true;
  bool waitingWritable_ = false;
  std::map<std::string, std::weak_ptr<FlowShared>> flows_;
  std::deque<PendingSend> sends_;
};

// A Connection's carrier for one peer of the listening socket.
class FlowIO : public ConnectionIO {
 public:
  FlowIO(std::shared_ptr<UDPSocket> socket, std::shared_ptr<FlowShared> flow)
      : socket_(std::move(socket)), flow_(std::move(flow)) {}

  // Unlike close(), this drops a parked reader without calling it. The `closed` flag makes sure
  // that the socket hears of the end only once, whichever of the two comes first.
  ~FlowIO() override {
    {
      std::lock_guard lock(flow_->mutex);
      if (flow_->closed) return;
      flow_->closed = true;
      flow_->reader = nullptr;
    }
    socket_->flowClosed(flow_);
  }

  bool isDatagram() const override { return true; }

  void open(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint&,
            const NetworkParameters&, OpenHandler handler) override {
    {
      std::lock_guard lock(flow_->mutex);
      // There is no handshake to wait for. Datagrams that came in before this point sit in the
      // inbox, and read takes them from there.
      flow_->queue = queue;
    }
    queue->async([handler] { handler({}, false); });
  }

  // Delivers one whole datagram whatever length was asked for. The handler is queued and not
  // called from here, and only one reader can be parked at a time, since a second read would
  // replace it.
  void read(std::size_t, ReadHandler handler) override {
    std::unique_lock lock(flow_->mutex);
    if (flow_->closed) {
      lock.unlock();
      flow_->queue->async([handler] { handler(cancelledError(), {}); });
      return;
    }
    if (flow_->inbox.empty()) {
      flow_->reader = std::move(handler);
      return;
    }
    auto datagram = std::move(flow_->inbox.front());
    flow_->inbox.pop_front();
    auto queue = flow_->queue;
    lock.unlock();
    queue->async(
        [handler, datagram = std::move(datagram)]() mutable { handler({}, std::move(datagram)); });
  }

  void write(Bytes content, bool, WriteHandler handler) override {
    auto queue = flow_->queue;
    // The callback runs on the socket's queue, so the result hops to the flow's queue before the
    // handler sees it.
    socket_->sendTo(flow_->peer, std::move(content), [queue, handler](std::error_code error) {
      if (handler) queue->async([handler, error] { handler(error); });
    });
  }

  void close() override {
    ReadHandler reader;
    {
      std::lock_guard lock(flow_->mutex);
      if (flow_->closed) return;
      flow_->closed = true;
      flow_->inbox.clear();
      // Taken out under the lock but queued after it, so that push can no longer pick the same
      // reader and the handler is called once.
      reader = std::exchange(flow_->reader, nullptr);
    }
    if (reader) flow_->queue->async([reader] { reader(cancelledError(), {}); });
    socket_->flowClosed(flow_);
  }

  std::optional<NetworkEndpoint> remoteEndpoint() const override {
    return flow_->peer.toEndpoint();
  }
  std::optional<NetworkEndpoint> localEndpoint() const override { return local_; }

  void setLocal(std::optional<NetworkEndpoint> local) { local_ = std::move(local); }

 private:
  const std::shared_ptr<UDPSocket> socket_;
  const std::shared_ptr<FlowShared> flow_;
  std::optional<NetworkEndpoint> local_;
};

class UDPListener : public Listener {
 public:
  explicit UDPListener(NetworkParameters parameters) : Listener(std::move(parameters)) {}

 protected:
  std::error_code bindAndListen(const std::shared_ptr<SerialQueue>& queue,
                                std::uint16_t& boundPort) override {
    auto fd = net::openBoundSocket(SOCK_DGRAM, parameters(), boundPort);
    if (!fd) return fd.error();
    // Read once and shared by all flows. With an any-address bind it shows that address and the
    // port, not the address a peer sent to.
    const auto local = net::localEndpoint(fd->get());
    // The listener owns the socket, and the socket owns this callback, so a strong reference would
    // keep both alive forever.
    std::weak_ptr<Listener> weak = weak_from_this();
    socket_ = std::make_shared<UDPSocket>(
        queue, std::move(*fd), [weak, local](std::shared_ptr<FlowShared> flow) {
          auto self = std::static_pointer_cast<UDPListener>(weak.lock());
          if (!self || !self->socket_) return;
          auto io = std::make_unique<FlowIO>(self->socket_, flow);
          io->setLocal(local);
          const auto peer = flow->peer.toEndpoint();
          self->deliverConnection(Connection::withIO(std::move(io), peer, self->parameters()));
        });
    socket_->startReceiving();
    return {};
  }

  void closeSocket() override {
    // Flows still hold the socket, so giving up the listener's reference does not end them.
    if (socket_) socket_->stopAccepting();
    socket_.reset();
  }

 private:
  std::shared_ptr<UDPSocket> socket_;
};

}  // namespace

std::shared_ptr<Listener> makeUDPListener(NetworkParameters parameters) {
  return std::make_shared<UDPListener>(std::move(parameters));
}

}  // namespace velmora
