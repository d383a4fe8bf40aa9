#include "daemon/control/ControlServer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/control/ControlConnection.h"
#include "daemon/system/DaemonLog.h"
#include "daemon/system/RootFile.h"

namespace velmora {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

}  // namespace

struct ControlServer::Impl {
  ControlServerSettings settings;
  std::weak_ptr<ControlHandler> handler;
  std::shared_ptr<SerialQueue> queue =
      SerialQueue::create("velmora.daemon.xpc", SerialQueue::Kind::pooled);
  std::unique_ptr<Acceptor> acceptor;
  std::mutex mutex;  // guards connections and stopped
  std::map<ControlClientId, std::weak_ptr<ControlConnection>> connections;
  bool stopped = false;
  ControlClientId nextId = 1;

  asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self);
  void admit(ControlConnection::Socket socket, const std::shared_ptr<SerialQueue>& connQueue,
             const std::shared_ptr<Impl>& self);
};

ControlServer::ControlServer(ControlServerSettings settings, std::weak_ptr<ControlHandler> handler)
    : impl_(std::make_shared<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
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
  if (slash == std::string::npos || slash == 0) return fail("bad control socket path " + path);
  if (auto folder = prepareRootFolder(path.substr(0, slash)); !folder) return fail(folder.error());
  if (!removePath(path)) return fail("cannot remove " + path + ": " + std::strerror(errno));

  std::error_code ec;
  auto acceptor = std::make_unique<Acceptor>(impl.queue->executor());
  acceptor->open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor->bind(asio::local::stream_protocol::endpoint(path), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen on " + path + ": " + ec.message());
  const auto gid = groupId(impl.settings.policy.allowedGroup);
  if (!gid) {
    daemonLog("[xpc] WARN: group " + impl.settings.policy.allowedGroup +
              " does not exist; only root may connect");
  }
  if (::chown(path.c_str(), geteuid(), gid.value_or(getegid())) != 0 ||
      ::chmod(path.c_str(), 0660) != 0) {
    return fail("cannot set the owner and mode of " + path + ": " + std::strerror(errno));
  }
  impl.acceptor = std::move(acceptor);
  const auto shared = server->impl_;
  asio::co_spawn(shared->queue->executor(), shared->acceptLoop(shared), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      daemonLog(std::string("[xpc] listener ended by ") + x.what());
    }
  });
  return server;
}

asio::awaitable<void> ControlServer::Impl::acceptLoop(std::shared_ptr<Impl> self) {
  for (;;) {
    auto connQueue =
        SerialQueue::create("velmora.daemon.xpc.connection", SerialQueue::Kind::pooled);
    std::error_code ec;
    auto socket = co_await acceptor->async_accept(connQueue->executor(),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
    if (ec) {
      daemonLog("[xpc] accept failed: " + ec.message());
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
    daemonLog("[xpc] refused connection from " + who + ": " + *refusal);
    return;  // the socket closes here, without an answer
  }
  std::shared_ptr<ControlConnection> connection;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopped) return;
    if (connections.size() >= settings.maxConnections) {
      daemonLog("[xpc] refused connection from " + who + ": too many connections");
      return;
    }
    connection =
        std::make_shared<ControlConnection>(nextId++, connQueue, std::move(socket), handler);
    connections[connection->id()] = connection;
  }
  daemonLog("[xpc] client " + std::to_string(connection->id()) + " connected (" + who + ")");
  connection->start([weak = std::weak_ptr<Impl>(self)](ControlClientId id) {
    if (auto impl = weak.lock()) {
      const std::lock_guard<std::mutex> lock(impl->mutex);
      impl->connections.erase(id);
    }
  });
}

void ControlServer::stop() {
  const auto impl = impl_;
  std::vector<std::shared_ptr<ControlConnection>> open;
  {
    const std::lock_guard<std::mutex> lock(impl->mutex);
    if (impl->stopped) return;
    impl->stopped = true;
    for (auto& [id, weak] : impl->connections) {
      if (auto c = weak.lock()) open.push_back(c);
    }
  }
  if (!impl->acceptor) return;  // never started
  impl->queue->sync([&] {
    std::error_code ignored;
    impl->acceptor->close(ignored);
  });
  for (auto& c : open) c->close();
  ::unlink(impl->settings.socketPath.c_str());
}

}  // namespace velmora
