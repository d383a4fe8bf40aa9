/*
 * Sends numbered requests to the capture daemon and turns the replies into the published state.
 * apply() and the poll timer both go through send(), which opens a connection when there is none,
 * files the request under its id with a time limit, and queues its frame. Events return from the
 * I/O queue through the hop made in connect(), so the state is touched on the main queue and needs
 * no lock. A status reply sets the state, while a request error or a null status marks it down;
 * both notify the observers. disableBeforeExit() stands apart, with a blocking exchange of its
 * own.
 */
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
    ControlMethod method;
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
  // Requests still without a reply, by id. The method is kept because decodeControlReply() asks
  // for it to read the reply that carries the same id.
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
  // Only the first call creates; later ones ignore their queue argument and return the same
  // instance.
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
  // The timer holds the controller weakly; a strong pointer here would keep it alive through its
  // own timer, and the destructor that cancels the timer would never run.
  p.poll = p.main->every(p.options.pollInterval,
                         [weak = std::weak_ptr<DaemonTunnelController>(controller)] {
                           if (auto self = weak.lock()) self->refreshStatus();
                         });
  // Has to wait until the shared_ptr exists: send() and connect() take weak_from_this(), which
  // would be empty inside the constructor, and the replies would then be lost.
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
  // Recorded before sending, so that a request which is refused or lost with its connection still
  // leaves the capture to be sent by connectionMade() later.
  p_->wanted = enabled ? std::optional<Config>(config) : std::nullopt;
  if (enabled) {
    lastError_.reset();
    notify();
  }
  sendApply(config);
}

void DaemonTunnelController::disableBeforeExit() {
  // One deadline for the write and all reads together, so replies that are skipped below do not
  // extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + p_->options.exitLimit;
  // The application is leaving: a reconnect from here on must not switch capture on.
  p_->wanted.reset();
  const int64_t id = p_->nextId++;
  const std::string frame =
      encodeControlFrame(encodeControlMessage(ApplyRequest{id, Config::disabled()}));
  // A connection of its own: its replies need no main queue, which waits here.
  auto fd = connectToDaemon(p_->options.socketPath, p_->options.daemonUid);
  if (!fd) return p_->log("[xpc] disable-before-exit error: " + fd.error());
  if (auto sent = writeFrameBefore(fd->get(), frame, deadline); !sent)
    return p_->log("[xpc] disable-before-exit error: " + sent.error());
  // Knows this request's id alone and names its method as apply, which is why the loop below can
  // take the decoded reply as an AcceptedReply.
  const WaitingMethod thisRequest = [id](int64_t replyId) {
    return replyId == id ? std::optional(ControlMethod::apply) : std::nullopt;
  };
  for (;;) {
    bool timedOut = false;
    const auto body = readFrameBefore(fd->get(), deadline, &timedOut);
    if (timedOut) return p_->log("[xpc] disable-before-exit: no reply in 2s");
    if (!body) return p_->log("[xpc] disable-before-exit error: " + body.error());
    const auto reply = decodeControlReply(*body, thisRequest);
    if (!reply) continue;
    const bool ok = std::get<AcceptedReply>(*reply).accepted;
    return p_->log(std::string("[xpc] disable-before-exit ok=") + boolText(ok));
  }
}

size_t DaemonTunnelController::waitingRequests() const {
  return p_->waiting.size();
}

DaemonTunnelController::Subscription DaemonTunnelController::observe(
    std::function<void()> onChange) {
  // The caller's subscription is the sole owner of the function and the list keeps a weak pointer,
  // so dropping the subscription is all it takes to unsubscribe.
  auto observer = std::make_shared<std::function<void()>>(std::move(onChange));
  p_->observers.push_back(observer);
  return observer;
}

void DaemonTunnelController::refreshStatus() {
  send(StatusRequest{});
}

void DaemonTunnelController::sendApply(const Config& config) {
  // The generation is read after send(), which may open a connection and raise it. If capture went
  // out on generation 1 and a status poll later opens generation 2, connectionMade() sees 1
  // against 2 and sends it again, and this then records 2. Had apply() itself opened generation 2,
  // the numbers would match and nothing would go out twice.
  if (send(ApplyRequest{{}, config}) && config.enabled) {
    p_->wantedSentOn = p_->generation;
  }
}

bool DaemonTunnelController::send(ControlRequest request) {
  Private& p = *p_;
  const ControlMethod method = methodOf(request);
  // With the default of 8, a ninth request is refused. A refused status poll passes silently, as
  // the next poll tries again; a refused apply is logged and marks the daemon down.
  if (p.waiting.size() >= p.options.maxWaitingRequests) {
    // A daemon that does not answer must not make the client queue without end.
    if (method == ControlMethod::apply) {
      handleRequestError(std::to_string(p.waiting.size()) +
                         " requests already wait for the daemon");
    }
    return false;
  }
  // The connection may still be in the making when the frame is handed over below; it holds the
  // frame until it is connected.
  if (!p.connection) connect();
  const int64_t id = p.nextId++;
  std::visit([id](auto& r) { r.id = id; }, request);
  auto limit = p.main->after(p.options.replyLimit, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->replyTimedOut(id);
  });
  p.waiting[id] = {method, std::move(limit)};
  p.connection->send(encodeControlFrame(encodeControlMessage(request)));
  return true;
}

void DaemonTunnelController::connect() {
  Private& p = *p_;
  const uint64_t generation = ++p.generation;
  // Wraps a callback so that it runs on the main queue, and drops it if the controller is gone,
  // the connection was given up, or a newer one took its place. An event of generation 3 that
  // arrives after generation 4 was opened therefore cannot fail the requests waiting on 4.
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
  callbacks.onMessage = [hop](std::string body) {
    hop([body = std::move(body)](DaemonTunnelController& self) { self.handleMessage(body); });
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
  // Moved out before the loop, because handleRequestError() runs observers, and one that calls
  // apply() adds a new entry to waiting. That entry belongs to the next connection and must not be
  // failed here or disturb the iteration. With nothing waiting, the published state stays as it is
  // until a later request.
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

void DaemonTunnelController::handleMessage(const std::string& body) {
  auto& waiting = p_->waiting;
  // A reply after its time limit finds nothing, and one that is no JSON object is
  // skipped: the request it answered then times out.
  const auto reply =
      decodeControlReply(body, [&waiting](int64_t id) -> std::optional<ControlMethod> {
        const auto entry = waiting.find(id);
        if (entry == waiting.end()) return std::nullopt;
        return entry->second.method;
      });
  if (!reply) return;
  // Used without a check against end(): this relies on a decoded reply having an id that the
  // lookup above found.
  const auto entry = waiting.find(std::get<int64_t>(idOf(*reply)));
  entry->second.limit.cancel();
  // Erased before the reply is acted on, so observers called from handleStatusReply() no longer
  // count this request as waiting.
  waiting.erase(entry);
  if (const auto* accepted = std::get_if<AcceptedReply>(&*reply)) {
    p_->log(std::string("[xpc] apply ok=") + boolText(accepted->accepted));
    return;
  }
  handleStatusReply(std::get<StatusReply>(*reply).status);
}

void DaemonTunnelController::handleStatusReply(const std::optional<DaemonStatus>& status) {
  // Returns before lastStatusAt_ is set, so that time keeps marking the last reply that carried a
  // status.
  if (!status) return markDown();
  lastStatusAt_ = p_->main->now();
  isUp_ = status->up;
  utun_ = status->utun;
  fullCapture_ = status->fullCapture;
  dns_ = status->dns;
  // An empty text becomes no value, so a lastError_ that is set has something to show.
  lastError_ = status->error.empty() ? std::nullopt : std::optional<std::string>(status->error);
  notify();
}

void DaemonTunnelController::handleRequestError(const std::string& description) {
  p_->log("[xpc] error: " + description);
  markDown();
}

// Leaves lastError_ and lastStatusAt_ alone, so the daemon's last own error and the time of its
// last status outlive an outage.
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
    // Locked one by one: an observer unsubscribed by an earlier one in this round is skipped, and
    // one that drops its own subscription stays alive until it returns. One added during the round
    // is first called at the next change.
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
  // Reached only by a value outside the four enumerators, since each of them returns above.
  return "enabled";
}

}  // namespace velmora
