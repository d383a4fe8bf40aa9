#include "app/connection/daemon/DaemonTunnelController.h"

#include <map>
#include <mutex>

#include "app/connection/daemon/DaemonControlConnection.h"
#include "app/connection/daemon/DaemonSocket.h"
#include "app/connection/log/AppLog.h"
#include "daemon/contract/ControlFrame.h"
#include "platform/SerialQueue.h"

namespace velmora {
namespace {

std::mutex sharedMutex;
std::shared_ptr<DaemonTunnelController> sharedInstance;

const char* boolText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

struct DaemonTunnelController::Private {
  struct Waiting {
    RequestKind kind;
    TimerHandle limit;
  };

  std::shared_ptr<MainQueue> main;
  Options options;
  std::shared_ptr<SerialQueue> io =
      SerialQueue::create("velmora.daemon.xpc", SerialQueue::Kind::pooled);
  std::shared_ptr<DaemonControlConnection> connection;
  uint64_t generation = 0;  // of `connection`, so a retired one's events change nothing
  // The capture the model last switched on, until it switches capture off. A daemon
  // that comes back (restarted, or its connection lost) has forgotten it, so each new
  // connection that reaches one carries it again.
  std::optional<Config> wanted;
  // The connection `wanted` was last sent over.
  uint64_t wantedSentOn = 0;
  int64_t nextId = 1;
  std::map<int64_t, Waiting> waiting;
  TimerHandle poll;
  std::vector<std::weak_ptr<std::function<void()>>> observers;

  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      appLog(line);
    }
  }
};

std::shared_ptr<DaemonTunnelController> DaemonTunnelController::makeShared(
    std::shared_ptr<MainQueue> mainQueue) {
  std::lock_guard lock(sharedMutex);
  if (!sharedInstance) sharedInstance = create(std::move(mainQueue), Options{});
  return sharedInstance;
}

std::shared_ptr<DaemonTunnelController> DaemonTunnelController::shared() {
  std::lock_guard lock(sharedMutex);
  return sharedInstance;
}

std::shared_ptr<DaemonTunnelController> DaemonTunnelController::create(
    std::shared_ptr<MainQueue> mainQueue, Options options) {
  std::shared_ptr<DaemonTunnelController> controller(
      new DaemonTunnelController(std::move(mainQueue), std::move(options)));
  Private& p = *controller->p_;
  p.poll = p.main->every(p.options.pollInterval,
                         [weak = std::weak_ptr<DaemonTunnelController>(controller)] {
                           if (auto self = weak.lock()) self->refreshStatus();
                         });
  controller->refreshStatus();
  return controller;
}

DaemonTunnelController::DaemonTunnelController(std::shared_ptr<MainQueue> mainQueue,
                                               Options options)
    : p_(std::make_unique<Private>()) {
  p_->main = std::move(mainQueue);
  p_->options = std::move(options);
}

DaemonTunnelController::~DaemonTunnelController() {
  p_->poll.cancel();
  for (auto& [id, entry] : p_->waiting) entry.limit.cancel();
  if (p_->connection) p_->connection->close();
}

void DaemonTunnelController::apply(bool enabled, int64_t socksPort,
                                   std::vector<std::string> scopedRoutes, bool dns) {
  const Config config{enabled, socksPort, std::move(scopedRoutes), dns};
  p_->wanted = enabled ? std::optional<Config>(config) : std::nullopt;
  if (enabled) {
    lastError_.reset();
    notify();
  }
  sendApply(config);
}

void DaemonTunnelController::disableBeforeExit() {
  const auto deadline = std::chrono::steady_clock::now() + p_->options.exitLimit;
  // The application is leaving: a reconnect from here on must not switch capture on.
  p_->wanted.reset();
  const nlohmann::json request = {
      {"id", p_->nextId++}, {"method", "apply"}, {"config", Config::disabled().toJson()}};
  // A connection of its own: its replies need no main queue, which waits here.
  auto fd = connectToDaemon(p_->options.socketPath, p_->options.daemonUid);
  if (!fd) return p_->log("[xpc] disable-before-exit error: " + fd.error());
  if (auto sent = writeFrameBefore(fd->get(), encodeControlFrame(request), deadline); !sent)
    return p_->log("[xpc] disable-before-exit error: " + sent.error());
  for (;;) {
    bool timedOut = false;
    auto reply = readMessageBefore(fd->get(), deadline, &timedOut);
    if (timedOut) return p_->log("[xpc] disable-before-exit: no reply in 2s");
    if (!reply) return p_->log("[xpc] disable-before-exit error: " + reply.error());
    if (!reply->is_object() || reply->value("id", nlohmann::json()) != request["id"]) continue;
    const auto accepted = reply->find("accepted");
    const bool ok = accepted != reply->end() && accepted->is_boolean() && accepted->get<bool>();
    return p_->log(std::string("[xpc] disable-before-exit ok=") + boolText(ok));
  }
}

size_t DaemonTunnelController::waitingRequests() const {
  return p_->waiting.size();
}

DaemonTunnelController::Subscription DaemonTunnelController::observe(
    std::function<void()> onChange) {
  auto observer = std::make_shared<std::function<void()>>(std::move(onChange));
  p_->observers.push_back(observer);
  return observer;
}

void DaemonTunnelController::refreshStatus() {
  send(RequestKind::status, {{"method", "status"}});
}

void DaemonTunnelController::sendApply(const Config& config) {
  if (send(RequestKind::apply, {{"method", "apply"}, {"config", config.toJson()}}) &&
      config.enabled) {
    p_->wantedSentOn = p_->generation;
  }
}

bool DaemonTunnelController::send(RequestKind kind, nlohmann::json request) {
  Private& p = *p_;
  if (p.waiting.size() >= p.options.maxWaitingRequests) {
    // A daemon that does not answer must not make the client queue without end.
    if (kind == RequestKind::apply) {
      handleRequestError(std::to_string(p.waiting.size()) +
                         " requests already wait for the daemon");
    }
    return false;
  }
  if (!p.connection) connect();
  const int64_t id = p.nextId++;
  request["id"] = id;
  auto limit = p.main->after(p.options.replyLimit, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->replyTimedOut(id);
  });
  p.waiting[id] = {kind, std::move(limit)};
  p.connection->send(encodeControlFrame(request));
  return true;
}

void DaemonTunnelController::connect() {
  Private& p = *p_;
  const uint64_t generation = ++p.generation;
  const auto hop = [weak = weak_from_this(), main = p.main, generation](auto fn) {
    main->async([weak, generation, fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && self->p_->generation == generation && self->p_->connection) fn(*self);
    });
  };
  DaemonControlConnection::Callbacks callbacks;
  callbacks.onConnected = [hop] {
    hop([](DaemonTunnelController& self) { self.connectionMade(); });
  };
  callbacks.onMessage = [hop](nlohmann::json message) {
    hop([message = std::move(message)](DaemonTunnelController& self) {
      self.handleMessage(message);
    });
  };
  callbacks.onEnded = [hop](const std::string& reason) {
    hop([reason](DaemonTunnelController& self) { self.connectionEnded(reason); });
  };
  p.connection = DaemonControlConnection::open(p.io, p.options.socketPath, p.options.daemonUid,
                                               p.options.maxWaitingRequests, std::move(callbacks));
}

void DaemonTunnelController::connectionMade() {
  Private& p = *p_;
  // Sent over this connection already (the request that opened it), or not wanted.
  if (!p.wanted || p.wantedSentOn == p.generation) return;
  const Config config = *p.wanted;
  p.log("[xpc] daemon reached again — sending capture on port " + std::to_string(config.socksPort) +
        " again");
  sendApply(config);
}

void DaemonTunnelController::connectionEnded(const std::string& reason) {
  Private& p = *p_;
  // Forgotten, so the next request connects anew; each request that waited on it fails.
  p.connection.reset();
  auto failed = std::move(p.waiting);
  p.waiting.clear();
  for (auto& [id, entry] : failed) {
    entry.limit.cancel();
    handleRequestError(reason);
  }
}

void DaemonTunnelController::replyTimedOut(int64_t id) {
  // The connection stays: closing it would switch capture off.
  if (p_->waiting.erase(id) == 0) return;
  handleRequestError(
      "no reply from the daemon in " +
      std::to_string(
          std::chrono::duration_cast<std::chrono::seconds>(p_->options.replyLimit).count()) +
      "s");
}

void DaemonTunnelController::handleMessage(const nlohmann::json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return;
  const auto entry = p_->waiting.find(id->get<int64_t>());
  // A reply after its time limit finds nothing.
  if (entry == p_->waiting.end()) return;
  const auto kind = entry->second.kind;
  entry->second.limit.cancel();
  p_->waiting.erase(entry);
  if (kind == RequestKind::apply) {
    const auto accepted = message.find("accepted");
    const bool ok = accepted != message.end() && accepted->is_boolean() && accepted->get<bool>();
    p_->log(std::string("[xpc] apply ok=") + boolText(ok));
    return;
  }
  const auto status = message.find("status");
  handleStatusReply(status == message.end() ? nlohmann::json() : *status);
}

void DaemonTunnelController::handleStatusReply(const nlohmann::json& status) {
  if (!status.is_object()) return markDown();
  lastStatusAt_ = p_->main->now();
  const auto boolean = [&](const char* key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_boolean() && it->get<bool>();
  };
  const auto text = [&](const char* key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  isUp_ = boolean("up");
  utun_ = text("utun");
  fullCapture_ = boolean("fullCapture");
  dns_ = boolean("dns");
  const std::string error = text("error");
  lastError_ = error.empty() ? std::nullopt : std::optional<std::string>(error);
  notify();
}

void DaemonTunnelController::handleRequestError(const std::string& description) {
  p_->log("[xpc] error: " + description);
  markDown();
}

void DaemonTunnelController::markDown() {
  isUp_ = false;
  utun_.clear();
  fullCapture_ = false;
  dns_ = false;
  notify();
}

void DaemonTunnelController::notify() {
  auto& observers = p_->observers;
  std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
  // Copied, so an observer may subscribe or unsubscribe while it runs.
  const auto current = observers;
  for (const auto& weak : current) {
    if (auto observer = weak.lock()) (*observer)();
  }
}

const char* toString(DaemonTunnelController::InstallStatus status) {
  using S = DaemonTunnelController::InstallStatus;
  switch (status) {
    case S::notRegistered:
      return "notRegistered";
    case S::enabled:
      return "enabled";
    case S::requiresApproval:
      return "requiresApproval";
    case S::notFound:
      return "notFound";
  }
  return "enabled";
}

}  // namespace velmora
