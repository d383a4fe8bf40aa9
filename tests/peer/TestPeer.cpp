#include "tests/peer/TestPeer.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/peer/DatagramFlows.h"
#include "tests/peer/PhoneChannel.h"

namespace velmora::testpeer {

// The counters are copied one after another with no lock around the group, so a snapshot taken
// while channels run can mix moments: `opened`, read after `syns`, may count a stream that arrived
// in between.
PeerStats PeerCounters::snapshot() const {
  PeerStats s;
  s.channels = channels;
  s.syns = syns;
  s.opened = opened;
  s.refused = refused;
  s.unreachable = unreachable;
  s.failed = failed;
  s.resets = resets;
  s.probes = probes;
  s.bytesToTargets = bytesToTargets;
  s.bytesFromTargets = bytesFromTargets;
  s.datagramsToTargets = datagramsToTargets;
  s.datagramsFromTargets = datagramsFromTargets;
  s.heldRelays = heldRelays;
  return s;
}

namespace {
// Channels run in parallel, each on one loop thread; a few are enough to keep this computer's side
// busy. A channel never moves between threads, so its buffers stay in one core's cache.
unsigned loopCount() {
  // hardware_concurrency() may return 0 when the count is unknown; the clamp turns 0 or 1 into 2,
  // and 16 into 4.
  return std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
}

// The work guard keeps run() from returning while the loop has nothing to do, as before its first
// channel.
struct Loop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread;
};
}  // namespace

struct TestPeer::Runtime {
  // The first loop also holds the peer's own state (channels, acceptors).
  std::vector<std::unique_ptr<Loop>> loops;
  std::size_t nextLoop = 0;
  // Atomic because relays on different channel loops can ask at the same time, while nextLoop is
  // touched on home() alone. Starting at 1 puts the first target on another loop than the first
  // channel: with 4 loops the picks go 1, 2, 3, 0.
  std::atomic<std::size_t> nextTargetLoop{1};
  asio::io_context::executor_type home() { return loops.front()->io.get_executor(); }
  mutable std::mutex mutex;
  PeerBehaviour behaviour;
  PeerCounters counters;
  PeerContext ctx{[this] {
                    std::lock_guard lock(mutex);
                    return behaviour;
                  },
                  counters,
                  [this]() -> asio::any_io_executor {
                    return loops[nextTargetLoop++ % loops.size()]->io.get_executor();
                  }};
  // On home() only.
  std::set<std::shared_ptr<PhoneChannel>> channels;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<DatagramFlows>> datagramListeners;

  // Runs fn on `executor` and waits for it; never from one of the peer's own threads.
  template <class E, class F>
  static auto runOn(const E& executor, F&& fn) {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(fn));
    auto result = task.get_future();
    asio::post(executor, [&task] { task(); });
    // Blocks until fn has run and rethrows what it threw. On the executor's own thread this would
    // wait for a task that the same thread still has to run.
    return result.get();
  }
  template <class F>
  auto onIo(F&& fn) {
    return runOn(home(), std::forward<F>(fn));
  }

  // Closes every channel on its own loop; called from outside the peer's threads. The
  // channels' removals are posted to home() before each close returns, so the final hop
  // there sees the set without them.
  void closeAll() {
    // Works on a copy, because each close makes home() erase from the set while this thread is
    // still walking the list.
    const auto all = onIo([this] { return channels; });
    for (const auto& c : all) runOn(c->executor(), [&c] { c->close(); });
    onIo([] {});
  }

  void adopt(int fd, MuxChannelType type, bool datagram = false) {
    auto& loop = *loops[nextLoop++ % loops.size()];
    asio::posix::stream_descriptor pipe(loop.io, fd);
    auto channel = std::make_shared<PhoneChannel>(
        ctx, std::move(pipe), type,
        [this](PhoneChannel* c) {
          // close() keeps the channel alive until it has unwound; the set holds another reference.
          asio::post(home(), [this, c] {
            for (auto it = channels.begin(); it != channels.end(); ++it) {
              if (it->get() == c) {
                channels.erase(it);
                break;
              }
            }
          });
        },
        datagram);
    // Inserted before the start is posted, so a channel that closes at once is already in the set
    // when its removal reaches home().
    channels.insert(channel);
    asio::post(channel->executor(), [channel] { channel->start(); });
  }

  void accept(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor, MuxChannelType type) {
    acceptor->async_accept(
        [this, acceptor, type](const std::error_code& ec, asio::ip::tcp::socket socket) {
          // Closing the acceptor ends this chain. The is_open() test catches an accept that
          // succeeded just before the close but whose handler runs after it; other errors fall
          // through to the next accept.
          if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
          if (!ec) {
            socket.set_option(asio::ip::tcp::no_delay(true));
            // release() detaches the descriptor from home()'s loop, so that adopt() can register
            // it with a different one.
            adopt(socket.release(), type);
          }
          accept(acceptor, type);
        });
  }
};

TestPeer::TestPeer(PeerBehaviour behaviour) : rt_(std::make_shared<Runtime>()) {
  rt_->behaviour = std::move(behaviour);
  for (unsigned i = 0; i < loopCount(); ++i) rt_->loops.push_back(std::make_unique<Loop>());
  // Threads start once the vector is complete, since handlers index `loops` without a lock and it
  // must not grow under them.
  for (auto& loop : rt_->loops) loop->thread = std::thread([l = loop.get()] { l->io.run(); });
}

TestPeer::~TestPeer() {
  rt_->onIo([rt = rt_.get()] {
    // Listeners go before the channels; otherwise a connection accepted during closeAll() could
    // add a channel that its copy of the set lacks.
    for (auto& a : rt->acceptors) {
      std::error_code ec;
      a->close(ec);
    }
    rt->acceptors.clear();
    for (auto& d : rt->datagramListeners) d->close();
    rt->datagramListeners.clear();
  });
  rt_->closeAll();
  for (auto& loop : rt_->loops) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : rt_->loops) loop->thread.join();
  // A relay's target socket lives on another loop than its channel: run what is still queued
  // anywhere so that no handler outlives the loop its socket belongs to.
  for (std::size_t ran = 1; ran > 0;) {
    ran = 0;
    for (auto& loop : rt_->loops) {
      // A stopped io_context runs nothing until it is restarted. The passes repeat until one runs
      // no handler at all, because a handler on one loop may post to another that was already
      // polled.
      loop->io.restart();
      ran += loop->io.poll();
    }
  }
}

void TestPeer::setBehaviour(PeerBehaviour behaviour) {
  std::lock_guard lock(rt_->mutex);
  rt_->behaviour = std::move(behaviour);
}

PeerBehaviour TestPeer::behaviour() const {
  std::lock_guard lock(rt_->mutex);
  return rt_->behaviour;
}

void TestPeer::serve(UniqueFd pipe, MuxChannelType type) {
  const int fd = pipe.release();
  // A later openChannels() or destructor call from the same thread queues behind this post, so it
  // finds the channel already adopted.
  asio::post(rt_->home(), [rt = rt_.get(), fd, type] { rt->adopt(fd, type); });
}

Result<std::uint16_t, std::error_code> TestPeer::listen(const std::string& host, std::uint16_t port,
                                                        MuxChannelType type) {
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(ec);
  return rt_->onIo([&]() -> Result<std::uint16_t, std::error_code> {
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(rt_->home());
    const asio::ip::tcp::endpoint at(address, port);
    std::error_code e;
    acceptor->open(at.protocol(), e);
    if (!e) acceptor->set_option(asio::socket_base::reuse_address(true), e);
    if (!e) acceptor->bind(at, e);
    if (!e) acceptor->listen(asio::socket_base::max_listen_connections, e);
    if (e) return fail(e);
    // Asks the socket rather than returning `port`, which may be 0 when the kernel was left to
    // choose.
    const std::uint16_t bound = acceptor->local_endpoint(e).port();
    if (e) return fail(e);
    rt_->acceptors.push_back(acceptor);
    rt_->accept(acceptor, type);
    return bound;
  });
}

Result<std::uint16_t, std::error_code> TestPeer::listenDatagrams(const std::string& host,
                                                                 std::uint16_t port,
                                                                 MuxChannelType type) {
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return fail(ec);
  return rt_->onIo([&]() -> Result<std::uint16_t, std::error_code> {
    asio::ip::udp::socket socket(rt_->home());
    const asio::ip::udp::endpoint at(address, port);
    std::error_code e;
    socket.open(at.protocol(), e);
    // Lets a socket bound to the IPv6 wildcard address take IPv4 datagrams too.
    if (!e && at.address().is_v6()) socket.set_option(asio::ip::v6_only(false), e);
    if (!e) socket.bind(at, e);
    if (e) return fail(e);
    const std::uint16_t bound = socket.local_endpoint(e).port();
    if (e) return fail(e);
    auto flows = std::make_shared<DatagramFlows>(
        std::move(socket), [rt = rt_.get(), type](int fd) { rt->adopt(fd, type, true); });
    rt_->datagramListeners.push_back(flows);
    flows->start();
    return bound;
  });
}

Result<void, std::error_code> TestPeer::dial(const std::string& host, std::uint16_t port,
                                             MuxChannelType type, const Bytes& firstBytes) {
  // A blocking connect on the caller's thread, so the I/O thread never waits.
  asio::io_context local;
  asio::ip::tcp::resolver resolver(local);
  std::error_code ec;
  const auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(ec);
  asio::ip::tcp::socket socket(local);
  asio::connect(socket, results, ec);
  if (ec) return fail(ec);
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // Written in full before the descriptor is served, so these bytes precede any frame of the
  // channel.
  if (!firstBytes.empty()) {
    asio::write(socket, asio::buffer(firstBytes), ec);
    if (ec) return fail(ec);
  }
  serve(UniqueFd(socket.release()), type);
  return {};
}

PeerStats TestPeer::stats() const {
  return rt_->counters.snapshot();
}

std::size_t TestPeer::openChannels() const {
  return rt_->onIo([rt = rt_.get()] { return rt->channels.size(); });
}

void TestPeer::closeChannels() {
  rt_->closeAll();
}

void TestPeer::sendBadFrame(MuxChannelType type) {
  const auto all = rt_->onIo([rt = rt_.get()] { return rt->channels; });
  for (const auto& c : all) {
    if (c->type() == type) Runtime::runOn(c->executor(), [&c] { c->sendBadFrame(); });
  }
}

}  // namespace velmora::testpeer
