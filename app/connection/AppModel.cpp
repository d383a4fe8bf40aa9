/*
 * Builds the application model and turns outside events into published state. create makes the
 * object and then wires it up: the device, error, path and quit callbacks hold the model weakly
 * and do their work on the main queue, so published_ and observers_ need no lock. The handlers
 * store through assign, which announces a property before the new value is in place. A detached
 * phone can also end the running connection through stopAll.
 */
#include "app/connection/AppModel.h"

#include <charconv>
#include <future>

#include "app/connection/TransportSessions.h"
#include "app/connection/log/AppLog.h"
#include "app/connection/log/LogFile.h"

namespace velmora {

using namespace std::chrono_literals;

void postApplicationWillTerminate(NotificationCenter& center) {
  center.post(applicationWillTerminateNotification);
}

// Drops this token's own registration before taking over the other's, otherwise the old observer
// would stay in the list with no token left to remove it. The source keeps id 0, so its destructor
// removes nothing.
AppModel::ObserverToken& AppModel::ObserverToken::operator=(ObserverToken&& other) noexcept {
  if (this != &other) {
    remove();
    model_ = std::move(other.model_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

AppModel::ObserverToken::~ObserverToken() {
  remove();
}

// Id 0 means no registration, as nextObserverID_ starts at 1. A second call, or one after the
// model is gone, does nothing but clear the id.
void AppModel::ObserverToken::remove() {
  auto model = model_.lock();
  if (model && id_ != 0) {
    std::erase_if(model->observers_, [id = id_](const auto& entry) { return entry.first == id; });
  }
  id_ = 0;
}

std::shared_ptr<AppModel> AppModel::create(AppModelEnvironment environment) {
  auto model = std::make_shared<AppModel>(PrivateKey(), std::move(environment));
  // construct needs weak_from_this, which yields an empty pointer until a shared_ptr owns the
  // object, so this work cannot move into the constructor.
  model->construct();
  return model;
}

AppModel::AppModel(PrivateKey, AppModelEnvironment environment)
    : environment_(std::move(environment)) {
  if (!environment_.usbmux) environment_.usbmux = USBMux::shared();
  if (!environment_.log) environment_.log = [](const std::string& line) { appLog(line); };
  if (!environment_.flushLog) environment_.flushLog = [] { LogFile::flush(); };
  mux_ = environment_.usbmux;
}

AppModel::~AppModel() = default;

void AppModel::construct() {
  const std::weak_ptr<AppModel> weak = weak_from_this();
  const auto main = environment_.mainQueue;

  // The mux callbacks are set before start, so that no early event finds them absent. The device
  // is captured by value because the reference need not outlive the callback.
  mux_->setOnDeviceAttached([weak, main](const USBDevice& device) {
    main->async([weak, device] {
      if (auto self = weak.lock()) self->deviceAttached(device);
    });
  });
  mux_->setOnDeviceDetached([weak, main](std::int64_t id) {
    main->async([weak, id] {
      if (auto self = weak.lock()) self->deviceDetached(id);
    });
  });
  mux_->setOnError([weak, main](const std::string& text) {
    main->async([weak, text] {
      if (auto self = weak.lock()) self->usbMuxErrorReported(text);
    });
  });
  mux_->start();

  NotificationCenter& center = environment_.notifications ? *environment_.notifications
                                                          : NotificationCenter::defaultCenter();
  // Observers run on the poster's thread; the quit handler belongs on the main queue,
  // and the poster waits for it because the process ends right after.
  willTerminateToken_ =
      center.addObserver(applicationWillTerminateNotification,
                         [weak, main, flush = environment_.flushLog](const Notification&) {
                           // flush is captured apart from the model, so the log still reaches its
                           // file when the model is already gone.
                           auto run = [weak, flush] {
                             if (auto self = weak.lock()) {
                               self->handleWillTerminate();
                             } else {
                               flush();
                             }
                           };
                           // On the main queue the handler must run inline: queuing it and then
                           // waiting would block the very queue that has to run it, until the 5
                           // seconds ran out.
                           if (main->isCurrent()) {
                             run();
                             return;
                           }
                           // Shared with the queued task, because the wait below can time out
                           // first; the task then still has a live promise to set.
                           auto done = std::make_shared<std::promise<void>>();
                           auto finished = done->get_future();
                           main->async([run, done] {
                             run();
                             done->set_value();
                           });
                           // Capture off waits at most 2 seconds, the flush a moment more.
                           finished.wait_for(5s);
                         });

  if (environment_.removeShellHooks) (void)environment_.removeShellHooks();

  if (environment_.makePathMonitor) {
    pathMonitor_ = environment_.makePathMonitor(PathMonitorKind::allInterfaces);
    wifiMonitor_ = environment_.makePathMonitor(PathMonitorKind::wifiOnly);
    // The monitors deliver on the main queue already.
    if (pathMonitor_) {
      pathMonitor_->start(main, [weak](const MonitoredPath& path) {
        if (auto self = weak.lock()) self->networkPathChanged(path);
      });
    }
    if (wifiMonitor_) {
      wifiMonitor_->start(main, [weak](const MonitoredPath& path) {
        if (auto self = weak.lock()) self->wifiPathChanged(path);
      });
    }
  }

  refreshHelperState();
}

AppModel::ObserverToken AppModel::addObserver(Observer observer) {
  const std::uint64_t id = nextObserverID_++;
  // Held by shared_ptr so that the copy announce makes of the list copies pointers, not the
  // functions themselves.
  observers_.emplace_back(id, std::make_shared<const Observer>(std::move(observer)));
  return ObserverToken(weak_from_this(), id);
}

void AppModel::announce(Property property) {
  // A copy, so that an observer may add or remove observers.
  const auto observers = observers_;
  // Works on the copied list: an observer removed during this round is still called in it, and one
  // added hears from the next announcement on.
  for (const auto& [id, fn] : observers) (*fn)(property);
}

void AppModel::log(const std::string& line) const {
  environment_.log(line);
}

// The weak hold means a pending timer does not keep the model alive, and one that fires after the
// model is gone does nothing.
TimerHandle AppModel::after(std::chrono::nanoseconds delay, std::function<void(AppModel&)> fn) {
  return environment_.mainQueue->after(delay, [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

TimerHandle AppModel::every(std::chrono::nanoseconds interval, std::function<void(AppModel&)> fn) {
  return environment_.mainQueue->every(interval, [weak = weak_from_this(), fn = std::move(fn)] {
    if (auto self = weak.lock()) fn(*self);
  });
}

// Leaves an empty handle behind, since startConnectCountdown takes a valid handle to mean that a
// countdown is running.
void AppModel::cancelTimer(TimerHandle& timer) {
  timer.cancel();
  timer = TimerHandle();
}

void AppModel::setTransportMode(TransportMode mode) {
  assign(Property::transportMode, published_.transportMode, mode);
}

void AppModel::refreshHelperState() {
  // Deferred to a later turn of the main queue, so an observer added right after create returns
  // still hears the change.
  environment_.mainQueue->async([weak = weak_from_this()] {
    auto self = weak.lock();
    // assign announces equal values too, so this check keeps repeated refreshes silent.
    if (!self || self->published_.helperState == HelperInstallStatus::ready()) return;
    self->assign(Property::helperState, self->published_.helperState, HelperInstallStatus::ready());
  });
}

std::uint16_t AppModel::proxyPortFromText(std::string_view text) {
  std::uint16_t port = 0;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, port);
  // The whole text must be a number that fits 16 bits. "8080" gives 8080; "8080x" stops before the
  // end, "70000" is out of range and " 8080" starts with a space, so these give 1082.
  if (text.empty() || ec != std::errc() || ptr != end) return defaultProxyPort;
  return port;
}

std::uint16_t AppModel::proxyPort() const {
  return proxyPortFromText(published_.portText);
}

void AppModel::deviceAttached(const USBDevice& device) {
  assign(Property::device, published_.device, device);
}

void AppModel::deviceDetached(std::int64_t deviceID) {
  // Only the published device counts: with id 4 published, a detach of id 3 changes nothing.
  if (!published_.device || published_.device->id != deviceID) return;
  assign(Property::device, published_.device, std::nullopt);
  if (transportKind(published_.transportMode).endsWithThePhone) stopAll();
}

void AppModel::usbMuxErrorReported(const std::string& text) {
  // Linux runs usbmuxd only while a phone is plugged in: its absence is the normal
  // state, not an error to show (the client reports it once per outage).
  if (text == "Cannot connect to usbmuxd") {
    log("[USB] usbmuxd is not running (no phone plugged in); waiting for it");
    return;
  }
  assign(Property::error, published_.error, text);
}

void AppModel::networkPathChanged(const MonitoredPath& path) {
  assign(Property::hasActiveNetwork, published_.hasActiveNetwork, path.satisfied());
}

void AppModel::wifiPathChanged(const MonitoredPath& path) {
  // Satisfied is tested first, so the expensive flag matters only for a usable path: satisfied and
  // expensive gives hotspot, unsatisfied and expensive gives none.
  const WiFiLinkKind kind = !path.satisfied()  ? WiFiLinkKind::none
                            : path.isExpensive ? WiFiLinkKind::hotspot
                                               : WiFiLinkKind::regular;
  const std::string detail = path.satisfied()
                                 ? std::string()
                                 : " (" + std::string(toString(path.status)) +
                                       ", reason: " + toString(path.unsatisfiedReason) + ")";
  applyWiFiLink(kind, detail);
}

void AppModel::applyWiFiLink(WiFiLinkKind kind, const std::string& detail) {
  // Repeated path updates of the same kind are neither announced nor logged, even when the detail
  // text differs.
  if (kind == published_.wifiLink) return;
  assign(Property::wifiLink, published_.wifiLink, kind);
  log("[Hotspot] Wi-Fi link: " + std::string(caseName(kind)) + detail);
}

}  // namespace velmora
