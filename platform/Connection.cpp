/*
 * Runs a stream or datagram connection on top of a ConnectionIO, with its work serialized on the
 * queue given to start. Public calls go through onQueue, which holds them until start, then runs
 * them on that queue, where ConnectionDriver does the work. Receives are answered in order with
 * one read outstanding at a time, and sends wait in unsent until the connection is ready. State,
 * endpoints, path and handlers are guarded by the mutex because callers read or set them from
 * other threads. Cancelled is the final state, and setState refuses to leave it.
 */
#include "platform/Connection.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "platform/ConnectionIO.h"
#include "platform/SerialQueue.h"
#include "platform/SocketIO.h"
#include "platform/SocketSupport.h"

namespace velmora {

using Bytes = Connection::Bytes;

namespace {
// Serves both as the size of a datagram read and as the maximum that receiveMessage asks for.
constexpr std::size_t messageBytes = 65536;

std::error_code cancelledError() {
  return std::make_error_code(std::errc::operation_canceled);
}
}  // namespace

// Owned by the Connection, so callbacks that keep a raw Impl pointer must first lock their weak
// pointer to the Connection and may use the Impl only while that lock is held.
struct Connection::Impl {
  Impl(std::unique_ptr<ConnectionIO> io, bool dialOut) : io(std::move(io)), dialOut(dialOut) {}

  const std::unique_ptr<ConnectionIO> io;
  const bool dialOut;

  // Shared with callers on other threads.
  mutable std::mutex mutex;
  // Null until start, and set only once; this is how the other methods tell whether the connection
  // has started.
  std::shared_ptr<SerialQueue> queue;
  StateHandler handler;
  PathHandler pathHandler;
  std::optional<NetworkPath> path;
  NetworkState state;
  std::optional<NetworkEndpoint> remote;
  std::optional<NetworkEndpoint> local;
  // Makes a later start do nothing and onQueue drop what it is given.
  bool cancelledBeforeStart = false;
  std::vector<std::function<void()>> beforeStart;

  // Queue only.
  struct Receive {
    std::size_t minimum;
    std::size_t maximum;
    ReceiveCompletion completion;
    // Gathers stream data over several reads until the minimum is reached.
    Bytes content;
  };
  std::deque<Receive> receives;
  // True from the call to io->read until its callback, which keeps a second read from being issued
  // meanwhile.
  bool reading = false;
  bool peerEnded = false;
  // Set by fail and never cleared, so later sends and receives are answered with the same error.
  std::error_code brokenError;
  struct Send {
    Bytes content;
    bool final;
    SendCompletion completion;
  };
  std::deque<Send> unsent;
  // Set when a final send is accepted, even if it still waits in unsent.
  bool finalSent = false;
  TimerHandle retry;

  NetworkState currentState() const {
    std::lock_guard lock(mutex);
    return state;
  }
};

Connection::Connection(NetworkEndpoint endpoint, NetworkParameters parameters,
                       std::unique_ptr<ConnectionIO> io, bool dialOut)
    : endpoint_(std::move(endpoint)),
      parameters_(std::move(parameters)),
      impl_(std::make_unique<Impl>(std::move(io), dialOut)) {}

// A pending retry holds only a weak pointer, so it does not delay destruction; cancelling it drops
// the timer early.
Connection::~Connection() {
  impl_->retry.cancel();
}

std::shared_ptr<Connection> Connection::create(NetworkEndpoint remote,
                                               NetworkParameters parameters) {
  const bool datagram = parameters.transport == TransportProtocol::udp;
  // Passing true for dialOut makes start report preparing, and lets a retryable failure lead to
  // waiting instead of failed.
  return std::shared_ptr<Connection>(new Connection(std::move(remote), std::move(parameters),
                                                    std::make_unique<SocketIO>(datagram), true));
}

std::shared_ptr<Connection> Connection::adopt(UniqueFd socket, NetworkParameters parameters) {
  // A socket whose peer cannot be determined gets an empty endpoint instead of being refused.
  NetworkEndpoint peer = net::peerEndpoint(socket.get()).value_or(NetworkEndpoint{});
  // Known before start, so that a listener's owner can tell where a connection arrived.
  auto local = net::localEndpoint(socket.get());
  auto connection = std::shared_ptr<Connection>(new Connection(
      peer, std::move(parameters), std::make_unique<SocketIO>(std::move(socket)), false));
  connection->impl_->remote = peer;
  connection->impl_->local = std::move(local);
  return connection;
}

std::shared_ptr<Connection> Connection::withIO(std::unique_ptr<ConnectionIO> io,
                                               NetworkEndpoint remote,
                                               NetworkParameters parameters) {
  auto connection = std::shared_ptr<Connection>(
      new Connection(remote, std::move(parameters), std::move(io), false));
  connection->impl_->remote = std::move(remote);
  return connection;
}

void Connection::setStateHandler(StateHandler handler) {
  std::lock_guard lock(impl_->mutex);
  // After cancellation a new handler would never be called, so it is not stored and whatever it
  // captures is released.
  if (impl_->state.kind == NetworkState::Kind::cancelled) return;
  impl_->handler = std::move(handler);
}

void Connection::setPathHandler(PathHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->state.kind == NetworkState::Kind::cancelled) return;
  impl_->pathHandler = std::move(handler);
}

std::optional<NetworkPath> Connection::currentPath() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->path;
}

std::shared_ptr<SerialQueue> Connection::queue() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queue;
}

NetworkState Connection::state() const {
  return impl_->currentState();
}

std::optional<NetworkEndpoint> Connection::remoteEndpoint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->remote;
}

std::optional<NetworkEndpoint> Connection::localEndpoint() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->local;
}

// The queue-side behaviour of a connection; `self` keeps it alive while it runs.
class ConnectionDriver {
 public:
  explicit ConnectionDriver(std::shared_ptr<Connection> self, Connection::Impl& impl)
      : self_(std::move(self)), impl_(impl) {}

  // Posts fn on the queue, keeping the connection alive until it ran.
  void post(std::function<void()> fn) const {
    impl_.queue->async([self = self_, fn = std::move(fn)] { fn(); });
  }

  // Changes the state and posts the report. The handler is copied under the lock but runs later on
  // the queue, so it can call back into the connection without meeting the held mutex.
  void setState(NetworkState next) const {
    Connection::StateHandler handler;
    {
      std::lock_guard lock(impl_.mutex);
      if (impl_.state.kind == NetworkState::Kind::cancelled) return;
      impl_.state = next;
      handler = impl_.handler;
      // The report of cancelled is the last one: let go of whatever the handlers hold.
      if (next.kind == NetworkState::Kind::cancelled) {
        impl_.handler = nullptr;
        impl_.pathHandler = nullptr;
      }
    }
    if (handler) post([handler, next] { handler(next); });
  }

  void start() const {
    if (!impl_.dialOut) {
      // Already connected: ready at once, so that sends made right after start()
      // are on the socket before a cancel that follows them.
      impl_.io->open(impl_.queue, self_->endpoint(), self_->parameters(),
                     [](std::error_code, bool) {});
      // Called directly instead of from the open callback, which is why that callback is empty;
      // the state is ready before start goes on to the operations that were waiting.
      opened({}, false);
      return;
    }
    setState(NetworkState::preparing());
    attempt();
  }

  // Makes one connection attempt; the retry timer calls it again. The callback holds the
  // connection weakly, so an attempt in progress does not keep an abandoned connection alive.
  void attempt() const {
    std::weak_ptr<Connection> weak = self_;
    Connection::Impl* impl = &impl_;
    impl_.io->open(impl_.queue, self_->endpoint(), self_->parameters(),
                   [weak, impl](std::error_code error, bool retryable) {
                     if (auto self = weak.lock())
                       ConnectionDriver(self, *impl).opened(error, retryable);
                   });
  }

  void opened(std::error_code error, bool retryable) const {
    const auto kind = impl_.currentState().kind;
    // A result that arrives after cancel or fail is dropped, since it must not bring the
    // connection back to life.
    if (kind == NetworkState::Kind::cancelled || kind == NetworkState::Kind::failed) return;
    if (!error) {
      Connection::PathHandler pathHandler;
      std::optional<NetworkPath> path;
      {
        std::lock_guard lock(impl_.mutex);
        // Replaced only when the io knows the peer, so an endpoint set by adopt or withIO
        // otherwise stays.
        if (auto remote = impl_.io->remoteEndpoint()) impl_.remote = remote;
        impl_.local = impl_.io->localEndpoint();
        if (impl_.local) impl_.path = NetworkPath::of(*impl_.local);
        path = impl_.path;
        pathHandler = impl_.pathHandler;
      }
      // Posted ahead of the ready report, so currentPath is set and the path handler is queued
      // before the state handler hears of ready.
      if (pathHandler && path) post([pathHandler, path = *path] { pathHandler(path); });
      setState(NetworkState::ready());
      // These sends were accepted while connecting and are written in their original order. Since
      // this runs on the queue, a later send cannot slip in between them.
      auto unsent = std::move(impl_.unsent);
      impl_.unsent.clear();
      for (auto& s : unsent) write(std::move(s.content), s.final, std::move(s.completion));
      pumpReceives();
      return;
    }
    if (retryable && impl_.dialOut) {
      // Retries are quiet: waiting is reported again only when its error changes.
      if (impl_.currentState() != NetworkState::waiting(error)) {
        setState(NetworkState::waiting(error));
      }
      std::weak_ptr<Connection> weak = self_;
      Connection::Impl* impl = &impl_;
      // The timer looks at the state again when it fires, because the connection may have been
      // cancelled during the interval. Each retryable failure arms a new timer, so attempts go on
      // at retryInterval until one succeeds, fails for good or is cancelled.
      impl_.retry = impl_.queue->after(self_->parameters().retryInterval, [weak, impl] {
        auto self = weak.lock();
        if (!self || impl->currentState().kind != NetworkState::Kind::waiting) return;
        ConnectionDriver(self, *impl).attempt();
      });
      return;
    }
    fail(error);
  }

  void fail(std::error_code error) const {
    // Stored before pumpReceives runs, because that method and send look at this error to decide
    // what to answer.
    impl_.brokenError = error;
    setState(NetworkState::failed(error));
    auto unsent = std::move(impl_.unsent);
    impl_.unsent.clear();
    for (auto& s : unsent) {
      if (s.completion) post([c = std::move(s.completion), error] { c(error); });
    }
    pumpReceives();
  }

  void receive(std::size_t minimum, std::size_t maximum,
               Connection::ReceiveCompletion completion) const {
    // Brings the limits into 1 <= maximum and minimum <= maximum: a request for 10 to 4 bytes
    // becomes 4 to 4, and a maximum of 0 becomes 1.
    maximum = std::max<std::size_t>(maximum, 1);
    minimum = std::min(minimum, maximum);
    if (impl_.currentState().kind == NetworkState::Kind::cancelled) {
      post([completion] { completion({}, false, cancelledError()); });
      return;
    }
    impl_.receives.push_back({minimum, maximum, std::move(completion), {}});
    pumpReceives();
  }

  // Serves the receive at the front: it completes at once if the stream has ended or the
  // connection is broken, otherwise one read is started and the loop stops until read calls back
  // here. Before ready it returns and leaves the receives queued; opened calls it again.
  void pumpReceives() const {
    while (!impl_.reading && !impl_.receives.empty()) {
      const auto kind = impl_.currentState().kind;
      if (kind == NetworkState::Kind::cancelled) return;
      auto& r = impl_.receives.front();
      // Tested before the ready check, because a failed connection is not ready and its receives
      // would otherwise stay queued.
      if (impl_.brokenError) {
        complete(std::move(r.content), false, impl_.brokenError);
        continue;
      }
      if (kind != NetworkState::Kind::ready) return;
      const bool datagram = impl_.io->isDatagram();
      // Only streams have an end that sticks; an empty datagram is an ordinary message.
      if (!datagram && impl_.peerEnded) {
        complete(std::move(r.content), true, {});
        continue;
      }
      impl_.reading = true;
      std::weak_ptr<Connection> weak = self_;
      Connection::Impl* impl = &impl_;
      // Asks a stream for no more than still fits: with a maximum of 100 and 30 bytes gathered,
      // 70. This is above zero because a receive still at the front holds less than its minimum.
      impl_.io->read(datagram ? messageBytes : r.maximum - r.content.size(),
                     [weak, impl](std::error_code error, Bytes content) {
                       if (auto self = weak.lock())
                         ConnectionDriver(self, *impl).read(error, std::move(content));
                     });
      return;
    }
  }

  void read(std::error_code error, Bytes content) const {
    // Cleared first, since pumpReceives does nothing while it is set, including when it is reached
    // through fail.
    impl_.reading = false;
    if (impl_.currentState().kind == NetworkState::Kind::cancelled || impl_.receives.empty())
      return;
    auto& r = impl_.receives.front();
    if (impl_.io->isDatagram()) {
      if (error) {
        complete({}, false, error);
      } else {
        // The rest of a longer datagram is lost: with a maximum of 512, a 1500-byte message
        // delivers its first 512 bytes.
        if (content.size() > r.maximum) content.resize(r.maximum);
        complete(std::move(content), true, {});
      }
    } else if (error) {
      if (impl_.currentState().kind == NetworkState::Kind::ready) fail(error);
      return;  // fail() completed the receives
    } else if (content.empty()) {
      // An empty stream read means the peer has finished sending. The receive completes with what
      // it has, even below its minimum, and later ones complete empty.
      impl_.peerEnded = true;
      complete(std::move(r.content), true, {});
    } else {
      if (r.content.empty()) {
        r.content = std::move(content);
      } else {
        r.content.insert(r.content.end(), content.begin(), content.end());
      }
      // With a minimum of 10, a first read of 4 bytes leaves the receive at the front and
      // pumpReceives reads again; 6 more complete it with all 10. A minimum of 0 still waits for
      // one byte.
      if (r.content.size() >= std::max<std::size_t>(r.minimum, 1)) {
        complete(std::move(r.content), false, {});
      }
    }
    pumpReceives();
  }

  // Answers the receive at the front, so receives must not be empty. It is removed before its
  // completion is posted, and content is taken by value because callers move it out of the very
  // entry that is popped here.
  void complete(Bytes content, bool isComplete, std::error_code error) const {
    auto completion = std::move(impl_.receives.front().completion);
    impl_.receives.pop_front();
    post([completion = std::move(completion), content = std::move(content), isComplete,
          error]() mutable { completion(std::move(content), isComplete, error); });
  }

  // Refuses, holds or writes the data. The reasons to refuse are tried in order: cancelled,
  // broken, then a stream whose final send was already accepted. Datagrams have no such end and
  // may be sent after a final one.
  void send(Bytes content, bool final, Connection::SendCompletion completion) const {
    const auto state = impl_.currentState();
    std::error_code refusal;
    if (state.kind == NetworkState::Kind::cancelled) {
      refusal = cancelledError();
    } else if (impl_.brokenError) {
      refusal = impl_.brokenError;
    } else if (impl_.finalSent && !impl_.io->isDatagram()) {
      refusal = std::make_error_code(std::errc::broken_pipe);
    }
    if (refusal) {
      if (completion) post([completion, refusal] { completion(refusal); });
      return;
    }
    if (final) impl_.finalSent = true;
    if (state.kind != NetworkState::Kind::ready) {
      // Held even while waiting between retries; opened writes it, or fail and cancel answer it
      // with their error.
      impl_.unsent.push_back({std::move(content), final, std::move(completion)});
      return;
    }
    write(std::move(content), final, std::move(completion));
  }

  void write(Bytes content, bool final, Connection::SendCompletion completion) const {
    std::weak_ptr<Connection> weak = self_;
    Connection::Impl* impl = &impl_;
    const bool datagram = impl_.io->isDatagram();
    impl_.io->write(
        std::move(content), final,
        [weak, impl, datagram, completion = std::move(completion)](std::error_code error) {
          auto self = weak.lock();
          // Once the connection is gone, the completion is dropped without being called.
          if (!self) return;
          // A stream that cannot be written to is broken both ways.
          if (error && !datagram && error != cancelledError() &&
              impl->currentState().kind == NetworkState::Kind::ready) {
            // Comes before the completion, so a completion that asks for the state already finds
            // it failed. A cancelled write is left out because it comes from closing, not from a
            // broken stream.
            ConnectionDriver(self, *impl).fail(error);
          }
          if (completion) completion(error);
        });
  }

  void cancel() const {
    if (impl_.currentState().kind == NetworkState::Kind::cancelled) return;
    // The state changes first, so callbacks that arrive because of the close see cancelled and do
    // nothing more to the connection.
    setState(NetworkState::cancelled());
    impl_.retry.cancel();
    impl_.io->close();
    while (!impl_.receives.empty()) {
      // Hands over the bytes gathered so far along with the error. Each call removes the front
      // entry, which ends the loop.
      complete(std::move(impl_.receives.front().content), false, cancelledError());
    }
    auto unsent = std::move(impl_.unsent);
    impl_.unsent.clear();
    for (auto& s : unsent) {
      if (s.completion) post([c = std::move(s.completion)] { c(cancelledError()); });
    }
  }

  // Runs op on the queue: at once when called there, else posted; before start() it
  // waits for start().
  static void onQueue(Connection& connection, Connection::Impl& impl, std::function<void()> op);

 private:
  std::shared_ptr<Connection> self_;
  Connection::Impl& impl_;
};

void ConnectionDriver::onQueue(Connection& connection, Connection::Impl& impl,
                               std::function<void()> op) {
  std::shared_ptr<SerialQueue> queue;
  {
    std::lock_guard lock(impl.mutex);
    if (impl.cancelledBeforeStart) return;
    if (!impl.queue) {
      // Kept in call order; start runs them after the driver has started.
      impl.beforeStart.push_back(std::move(op));
      return;
    }
    queue = impl.queue;
  }
  // The mutex is released by now, which matters because operations lock it again.
  if (queue->isCurrent()) {
    op();
    return;
  }
  queue->async([self = connection.shared_from_this(), op = std::move(op)] { op(); });
}

void Connection::start(std::shared_ptr<SerialQueue> queue) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lock(impl_->mutex);
    // A second start, a start after cancel and a start without a queue are all ignored.
    if (impl_->queue || impl_->cancelledBeforeStart || !queue) return;
    impl_->queue = queue;
    waiting = std::move(impl_->beforeStart);
    impl_->beforeStart.clear();
  }
  auto self = shared_from_this();
  auto run = [self, impl = impl_.get(), waiting = std::move(waiting)] {
    ConnectionDriver(self, *impl).start();
    // Runs after the driver's start, so an adopted connection is already ready and these sends go
    // straight to write, while a dialled one usually holds them in unsent.
    for (const auto& op : waiting) op();
  };
  if (queue->isCurrent()) {
    run();
  } else {
    queue->async(std::move(run));
  }
}

void Connection::cancel() {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->queue) {
      // Not started: nothing to report on, only the socket to close.
      if (impl_->cancelledBeforeStart) return;
      impl_->cancelledBeforeStart = true;
      impl_->state = NetworkState::cancelled();
      impl_->handler = nullptr;
      impl_->pathHandler = nullptr;
      impl_->beforeStart.clear();
      // Without a queue there is nowhere to post, so the io is closed right here on the caller's
      // thread.
      impl_->io->close();
      return;
    }
  }
  ConnectionDriver::onQueue(*this, *impl_, [self = shared_from_this(), impl = impl_.get()] {
    ConnectionDriver(self, *impl).cancel();
  });
}

void Connection::receive(std::size_t minimumIncompleteLength, std::size_t maximumLength,
                         ReceiveCompletion completion) {
  ConnectionDriver::onQueue(*this, *impl_,
                            [weak = weak_from_this(), impl = impl_.get(), minimumIncompleteLength,
                             maximumLength, completion = std::move(completion)]() mutable {
                              if (auto self = weak.lock()) {
                                ConnectionDriver(self, *impl)
                                    .receive(minimumIncompleteLength, maximumLength,
                                             std::move(completion));
                              }
                            });
}

void Connection::receiveMessage(ReceiveCompletion completion) {
  // A minimum of 1 completes with whatever the first non-empty read brings; for a datagram that is
  // one whole message of up to 65536 bytes.
  receive(1, messageBytes, std::move(completion));
}

void Connection::send(Bytes content, SendCompletion completion) {
  queueSend(std::move(content), false, std::move(completion));
}

void Connection::sendFinal(Bytes content, SendCompletion completion) {
  queueSend(std::move(content), true, std::move(completion));
}

// Shared by send and sendFinal, which differ only in the final flag; a send made before start
// waits with the other early operations and so keeps its place among them.
void Connection::queueSend(Bytes content, bool final, SendCompletion completion) {
  ConnectionDriver::onQueue(
      *this, *impl_,
      [weak = weak_from_this(), impl = impl_.get(), content = std::move(content), final,
       completion = std::move(completion)]() mutable {
        if (auto self = weak.lock()) {
          ConnectionDriver(self, *impl).send(std::move(content), final, std::move(completion));
        }
      });
}

}  // namespace velmora
