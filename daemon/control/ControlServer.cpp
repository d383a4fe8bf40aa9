#include "daemon/control/ControlServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/control/ControlConnection.h"
#include "daemon/system/DaemonLog.h"
#include "daemon/system/RootFile.h"
#include "platform/BurstLog.h"

namespace velmora {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

// The kinds of line a client can cause at any rate, each summarised apart.
constexpr std::string_view refusedConnection = "refused connection";  // at accept
constexpr std::string_view refusedSender = "refused sender";  // a request that failed the check
constexpr std::string_view stall = "stall";                   // a frame past its deadline
constexpr std::string_view acceptFailure = "accept failure";

// A burst goes on while lines keep coming, and each count names the last of them.
BurstLog::Options burstOptions(std::chrono::milliseconds window) {
  return {.window = window,
          .span = BurstLog::Span::untilQuiet,
          .countLine = [window](std::string_view, std::size_t more, const std::string& last) {
            return last + " — repeated " + std::to_string(more) + " times in the last " +
                   BurstLog::seconds(window) + " s";
          }};
}

}  // namespace

struct ControlServer::Impl {
  ControlServerSettings settings;
  std::weak_ptr<ControlHandler> handler;
  std::shared_ptr<SerialQueue> queue;
  std::unique_ptr<Acceptor> acceptor;
  std::shared_ptr<BurstLog> bursts;  // shared with the connections, for their refusals and stalls
  std::mutex mutex;                  // guards connections, perUser and stopped
  struct Entry {
    // Weak, so the table does not keep an ended connection alive; its read loop owns it while it
    // runs.
    std::weak_ptr<ControlConnection> connection;
    // Kept here so that the right per-user count can be lowered when the connection ends.
    uid_t uid = 0;
  };
  std::map<ControlClientId, Entry> connections;
  std::map<uid_t, size_t> perUser;
  bool stopped = false;
  ControlClientId nextId = 1;
  Task acceptTask;

  asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
  void admit(ControlConnection::Socket socket, const std::shared_ptr<SerialQueue>& connQueue,
             const std::shared_ptr<Impl>& self);
  // Why one more connection of `uid` does not fit; none when it does. Under `mutex`.
  std::optional<std::string> overCap(uid_t uid) const;
  // Called on the connections' queues without the mutex; it reads only settings, which do not
  // change after construction.
  std::optional<std::string> refuseSender(const ucred* sender, uint64_t receivedTicks) const;
};

ControlServer::ControlServer(ControlServerSettings settings, std::weak_ptr<ControlHandler> handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
  impl_->queue =
      SerialQueue::create("velmora.daemon.xpc", SerialQueue::Kind::pooled, impl_->settings.clock);
  impl_->bursts =
      std::make_shared<BurstLog>(impl_->queue, daemonLog, burstOptions(impl_->settings.logBurst));
}

ControlServer::~ControlServer() {
  stop();
}

Result<std::shared_ptr<ControlServer>, std::string> ControlServer::start(
    ControlServerSettings settings, std::weak_ptr<ControlHandler> handler) {
  std::shared_ptr<ControlServer> server(new ControlServer(std::move(settings), std::move(handler)));
  auto& impl = *server->impl_;
  const std::string& path = impl.settings.socketPath;
  const auto slash = path.rfind('/');
  // A slash at position 0 would make the filesystem root the folder to prepare.
  if (slash == std::string::npos || slash == 0) return fail("bad control socket path " + path);
  if (auto folder = prepareRootFolder(path.substr(0, slash)); !folder) return fail(folder.error());
  // A socket file left by an earlier run would make bind() fail with "address in use".
  if (!removePath(path)) return fail("cannot remove " + path + ": " + std::strerror(errno));

  std::error_code ec;
  auto acceptor = std::make_unique<Acceptor>(impl.queue->executor());
  acceptor->open(asio::local::stream_protocol(), ec);
  // Every read then carries its sender's credentials; accepted sockets inherit the option,
  // and bytes sent before the accept carry them too.
  const int one = 1;
  if (!ec &&
      ::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0)
    ec = std::error_code(errno, std::generic_category());
  // Each step runs only while ec is clear, so the error reported below is the first one.
  if (!ec) acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + path + ": " + ec.message());
  const auto gid = groupId(impl.settings.policy.allowedGroup);
  if (!gid) {
    daemonLog("[xpc] WARN: group " + impl.settings.policy.allowedGroup +
              " does not exist; only root may connect");
  }
  // On Linux, connecting needs write permission on the socket file, so 0660 admits the owner, the
  // group and root. Without the allowed group, the file gets the daemon's own group.
  if (::chown(path.c_str(), geteuid(), gid.value_or(getegid())) != 0 ||
      ::chmod(path.c_str(), 0660) != 0) {
    return fail("cannot set the owner and mode of " + path + ": " + std::strerror(errno));
  }
  // Stored only after every step has succeeded. On an earlier return the server's destructor finds
  // no acceptor, and stop() has no listener to close.
  impl.acceptor = std::move(acceptor);
  const auto shared = server->impl_;
  // The task holds Impl and not the server. Otherwise the listener would keep its own owner alive,
  // and the destructor that stops it would not run.
  shared->acceptTask = Task::spawn(
      shared->queue, [shared](std::shared_ptr<CancelToken>) { return shared->acceptLoop(shared); },
      {.name = "[xpc] listener", .log = daemonLog});
  return server;
}

asio::awaitable<void> ControlServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto connQueue = SerialQueue::create("velmora.daemon.xpc.connection", SerialQueue::Kind::pooled,
                                         settings.clock);
    std::error_code ec;
    auto socket = co_await acceptor->async_accept(connQueue->executor(),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      bursts->note(acceptFailure, "[xpc] accept failed: " + ec.message());
      // Out of descriptors, most likely: retrying at once would only spin.
      asio::steady_timer pause(queue->executor(), settings.acceptPause);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (!acceptor->is_open()) break;
      continue;
    }
    admit(std::move(socket), connQueue, self);
  }
}

void ControlServer::Impl::admit(ControlConnection::Socket socket,
                                const std::shared_ptr<SerialQueue>& connQueue,
                                const std::shared_ptr<Impl>& self) {
  const auto peer = readPeerCredentials(socket.native_handle());
  const auto refusal = peer ? refusePeer(*peer, groupId(settings.policy.allowedGroup),
                                         settings.policy.clientExecutable)
                            : std::optional<std::string>("no peer credentials");
  const std::string who =
      peer ? "pid=" + std::to_string(peer->pid) + " uid=" + std::to_string(peer->uid)
           : std::string("an unknown peer");
  if (refusal) {
    bursts->note(refusedConnection, "[xpc] refused connection from " + who + ": " + *refusal);
    return;  // the socket closes here, without an answer
  }
  ControlConnection::Rules rules;
  rules.frameDeadline = settings.frameDeadline;
  rules.refusalLog = [log = bursts](const std::string& line) { log->note(refusedSender, line); };
  rules.stallLog = [log = bursts](const std::string& line) { log->note(stall, line); };
  rules.checkSender = [weak = std::weak_ptr<Impl>(self)](const ucred* sender, uint64_t ticks) {
    const auto impl = weak.lock();
    if (!impl) return std::optional<std::string>("the service has stopped");
    return impl->refuseSender(sender, ticks);
  };
  std::shared_ptr<ControlConnection> connection;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    if (const auto full = overCap(peer->uid)) {
      bursts->note(refusedConnection, "[xpc] refused connection from " + who + ": " + *full);
      return;
    }
    connection = std::make_shared<ControlConnection>(nextId++, connQueue, std::move(socket),
                                                     handler, std::move(rules));
    connections[connection->id()] = Entry{connection, peer->uid};
    ++perUser[peer->uid];
  }
  daemonLog("[xpc] client " + std::to_string(connection->id()) + " connected (" + who + ")");
  connection->start([weak = std::weak_ptr<Impl>(self)](ControlClientId id) {
    if (auto impl = weak.lock()) {
      const std::lock_guard<std::mutex> lock(impl->mutex);
      const auto it = impl->connections.find(id);
      if (it == impl->connections.end()) return;
      if (--impl->perUser[it->second.uid] == 0) impl->perUser.erase(it->second.uid);
      impl->connections.erase(it);
    }
  });
}

std::optional<std::string> ControlServer::Impl::overCap(uid_t uid) const {
  // The total cap binds root too, while the reserve and the per-user cap bind only others. With 16
  // connections allowed and 4 reserved, for example, another user is turned away once 12 are open
  // and root once 16 are.
  if (connections.size() >= settings.maxConnections) return "too many connections";
  if (uid == 0) return std::nullopt;
  // Other users leave root its reserve, and each other user leaves room for the rest.
  if (connections.size() + settings.reservedForRoot >= settings.maxConnections)
    return "too many connections (the rest are kept for root)";
  const auto mine = perUser.find(uid);
  // The count does not yet include the new connection, so a user can hold exactly maxPerUser.
  if (mine != perUser.end() && mine->second >= settings.maxPerUser)
    return "too many connections of user " + std::to_string(uid);
  return std::nullopt;
}

std::optional<std::string> ControlServer::Impl::refuseSender(const ucred* sender,
                                                             uint64_t receivedTicks) const {
  if (!sender || sender->pid <= 0) return "no credentials of the sender";
  const std::string who =
      "pid=" + std::to_string(sender->pid) + " uid=" + std::to_string(sender->uid);
  // The ids and the time of receipt go along with the pid, because a pid alone may belong to a
  // different process by now.
  const auto process = describeProcess(sender->pid, sender->uid, sender->gid, receivedTicks);
  if (!process) return "sender " + who + " is gone or was replaced";
  if (const auto why = refusePeer(*process, groupId(settings.policy.allowedGroup),
                                  settings.policy.clientExecutable)) {
    return "sender " + who + ": " + *why;
  }
  return std::nullopt;
}

void ControlServer::stop() {
  const auto impl = impl_;
  // Collected under the lock but closed after its release. close() waits for the connection's
  // queue, which may be running the end callback, and that callback needs this mutex.
  std::vector<std::shared_ptr<ControlConnection>> open;
  {
    const std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->stopped) return;
    // Makes a second call return early, such as the destructor's after an explicit stop().
    impl->stopped = true;
    for (auto& [id, entry] : impl->connections) {
      if (auto c = entry.connection.lock()) open.push_back(c);
    }
  }
  if (!impl->acceptor) return;  // never started
  // The acceptor is closed on the queue that uses it, and sync() returns once that is done, so no
  // further accept starts while the connections are being closed.
  impl->queue->sync([&] {
    std::error_code ignored;
    impl->acceptor->close(ignored);
  });
  for (auto& c : open) c->close();
  ::unlink(impl->settings.socketPath.c_str());
}

}  // namespace velmora
