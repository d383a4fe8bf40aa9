/*
 * Accepts loopback TCP clients and copies bytes between each and a device port reached through
 * usbmuxd. start() binds the socket and arms a wait on queue_; when it fires, one client is
 * accepted and handleClient() spawns a task for it. The task connects to the phone on
 * blockingPool(), then runs two copies that end together. The listener is confined to queue_,
 * while the task map and the counters each have a lock.
 */
#include "app/transport/PortForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora {

namespace {

constexpr size_t copyBufferBytes = 65536;
constexpr int socketBufferBytes = 0x80000;

// usbmuxd exchanges block; they run here, off the copy threads.
// Never destroyed, like the other process-wide pools: work may be queued during exit.
asio::thread_pool& blockingPool() {
  // Four threads bound the number of usbmuxd connects in progress; further clients wait in the
  // pool's queue.
  static asio::thread_pool* const pool = new asio::thread_pool(4);
  return *pool;
}

// TCP_NODELAY sends small writes at once instead of gathering them. Results are ignored because a
// refused option still leaves a usable socket.
void tuneSocket(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socketBufferBytes, sizeof socketBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socketBufferBytes, sizeof socketBufferBytes);
}

// A coroutine function rather than a capturing lambda: g++ 12 reads a coroutine lambda's
// captures through its closure object, which co_spawn does not keep alive here.
asio::awaitable<int> connectPhone(std::shared_ptr<USBMux> usbmux, int64_t deviceID,
                                  uint16_t remotePort) {
  // release() gives up ownership, so the receiver of the number must close it. bridge() takes a
  // negative one as a failed connect.
  co_return usbmux->connect(deviceID, remotePort).release();
}

}  // namespace

// The descriptor object owns the listening socket once assigned, so destroying this struct closes
// the socket and aborts a pending wait.
struct PortForwarder::Listening {
  Listening(const asio::any_io_executor& ex, int fd, uint16_t port) : descriptor(ex), port(port) {
    std::error_code ec;
    descriptor.assign(fd, ec);
  }
  asio::posix::stream_descriptor descriptor;
  const uint16_t port;
};

std::shared_ptr<PortForwarder> PortForwarder::create(int64_t deviceID, uint16_t remotePort,
                                                     std::shared_ptr<USBMux> usbmux) {
  return std::shared_ptr<PortForwarder>(new PortForwarder(deviceID, remotePort, std::move(usbmux)));
}

// Without the ignored SIGPIPE, writing to a socket whose peer has gone could end the process; with
// it, the write returns an error.
PortForwarder::PortForwarder(int64_t deviceID, uint16_t remotePort, std::shared_ptr<USBMux> usbmux)
    : deviceID_(deviceID),
      remotePort_(remotePort),
      usbmux_(std::move(usbmux)),
      queue_(SerialQueue::create("com.velmora.forwarder", SerialQueue::Kind::dedicated)) {
  ::signal(SIGPIPE, SIG_IGN);
}

PortForwarder::~PortForwarder() {
  std::lock_guard lock(tasksLock_);
  for (auto& [id, task] : tasks_) task.cancel();
}

bool PortForwarder::start(uint16_t localPort) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(localPort);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 128) != 0) {
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because with localPort 0 the system picks the port.
  const uint16_t bound = ntohs(addr.sin_port);
  // Synchronous, so localPort() sees the listener as soon as start() returns. Until release(), the
  // early returns leave closing the socket to UniqueFd.
  queue_->sync([&] {
    listening_ = std::make_unique<Listening>(queue_->executor(), fd.release(), bound);
    armAccept();
  });
  return true;
}

void PortForwarder::armAccept() {
  // One accept per readiness event; waiting clients make it fire again.
  listening_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                    [weak = weak_from_this()](const std::error_code& ec) {
                                      auto self = weak.lock();
                                      // stop() makes a pending wait finish with an error. The
                                      // listening_ test covers a wait that had already succeeded
                                      // and was queued behind the reset.
                                      if (ec || !self || !self->listening_) return;
                                      const int client =
                                          ::accept4(self->listening_->descriptor.native_handle(),
                                                    nullptr, nullptr, SOCK_CLOEXEC);
                                      if (client >= 0) self->handleClient(client);
                                      self->armAccept();
                                    });
}

void PortForwarder::stop() {
  // The listener goes first. Clients are accepted on queue_, so once this returns no new task can
  // enter the map that is cleared next.
  queue_->sync([this] { listening_.reset(); });
  {
    std::lock_guard lock(tasksLock_);
    for (auto& [id, task] : tasks_) task.cancel();
    tasks_.clear();
  }
  std::lock_guard lock(statsLock_);
  totalConnections_ = 0;
  totalBytes_ = 0;
}

uint16_t PortForwarder::localPort() const {
  return queue_->sync([this] { return listening_ ? listening_->port : uint16_t{0}; });
}

int64_t PortForwarder::activeConnections() const {
  std::lock_guard lock(tasksLock_);
  return static_cast<int64_t>(tasks_.size());
}

int64_t PortForwarder::totalConnections() const {
  std::lock_guard lock(statsLock_);
  return totalConnections_;
}

int64_t PortForwarder::totalBytes() const {
  std::lock_guard lock(statsLock_);
  return totalBytes_;
}

void PortForwarder::addBytes(int64_t n) {
  std::lock_guard lock(statsLock_);
  totalBytes_ += n;
}

void PortForwarder::handleClient(int client) {
  {
    std::lock_guard lock(statsLock_);
    ++totalConnections_;
  }
  // Entered under the lock it removes itself with, so removal always follows entry.
  std::lock_guard lock(tasksLock_);
  const uint64_t id = ++nextTaskID_;
  // The forwarder stores the task, so the task's body captures a weak_ptr; a strong one would form
  // a cycle.
  tasks_[id] = Task::spawn(
      AsyncFD::makeStrand(),
      [weak = weak_from_this(), id, client](std::shared_ptr<CancelToken> token) {
        return runClient(weak, id, client, std::move(token));
      },
      // Bridges report their ends as values; what reaches the log is a broken invariant.
      {.name = "forwarded client " + std::to_string(id),
       .log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }});
}

// Static and given a weak_ptr, so that a client whose forwarder is gone before the task begins
// still gets its descriptor closed. Once locked, self keeps the forwarder alive for the whole
// bridge.
asio::awaitable<void> PortForwarder::runClient(std::weak_ptr<PortForwarder> weak, uint64_t id,
                                               int client, std::shared_ptr<CancelToken> token) {
  auto self = weak.lock();
  if (!self) {
    ::close(client);
    co_return;
  }
  co_await self->bridge(client, token);
  std::lock_guard lock(self->tasksLock_);
  // After stop() the map is already empty and this does nothing. Ids are not reused, so a late
  // erase cannot remove a newer client.
  self->tasks_.erase(id);
}

asio::awaitable<void> PortForwarder::bridge(int client, std::shared_ptr<CancelToken> token) {
  using namespace asio::experimental::awaitable_operators;
  const auto strand = co_await asio::this_coro::executor;
  auto usbmux = usbmux_;
  const int64_t deviceID = deviceID_;
  const uint16_t remotePort = remotePort_;
  // The connect blocks a thread of the pool while this coroutine is suspended, then the coroutine
  // resumes on its own strand.
  const int phone = co_await asio::co_spawn(
      blockingPool(), connectPhone(std::move(usbmux), deviceID, remotePort), asio::use_awaitable);
  if (phone < 0) {
    ::close(client);
    co_return;
  }
  tuneSocket(client);
  tuneSocket(phone);
  auto clientFD = AsyncFD::create(client, strand);
  auto phoneFD = AsyncFD::create(phone, strand);
  auto closeBoth = [clientFD, phoneFD] {
    clientFD->close();
    phoneFD->close();
  };
  // Runs at once when the forwarder was stopped while usbmuxd answered.
  const uint64_t handler = token->onCancel(closeBoth);
  // A separate token for the pair of copies, so that the end of one can stop the other without
  // cancelling the task's own token.
  auto group = CancelToken::make(token);
  std::weak_ptr<PortForwarder> weak = weak_from_this();
  auto count = [weak](int64_t n) {
    if (auto self = weak.lock()) self->addBytes(n);
  };
  // Captures nothing and takes its arguments by value, so they live in the coroutine frame and not
  // in the closure object.
  auto copy = [](std::shared_ptr<AsyncFD> from, std::shared_ptr<AsyncFD> to,
                 std::function<void(int64_t)> count,
                 std::shared_ptr<CancelToken> group) -> asio::awaitable<void> {
    co_await AsyncFD::pump(from, to, copyBufferBytes, count, group);
    group->cancel();  // the first copy to end ends the other
  };
  // Resumes when both directions have finished, so neither copy is still running when the
  // descriptors are closed below.
  co_await (copy(clientFD, phoneFD, count, group) && copy(phoneFD, clientFD, count, group));
  token->removeHandler(handler);
  closeBoth();
}

}  // namespace velmora
