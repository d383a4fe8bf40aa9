#include "tests/connection/ModelHarness.h"

#include <algorithm>
#include <thread>

#include "tests/transport/TransportTestSupport.h"

namespace velmora::modeltest {

using namespace std::chrono_literals;

namespace {

// These names end up in journal lines such as "set device", which tests match as whole strings, so
// renaming one changes what they must wait for. The switch has no default, which lets a compiler
// warn when a property is added without a name.
const char* propertyName(AppModel::Property property) {
  using P = AppModel::Property;
  switch (property) {
    case P::device:
      return "device";
    case P::isForwarding:
      return "isForwarding";
    case P::activeConnections:
      return "activeConnections";
    case P::totalConnections:
      return "totalConnections";
    case P::totalBytes:
      return "totalBytes";
    case P::portText:
      return "portText";
    case P::error:
      return "error";
    case P::transportMode:
      return "transportMode";
    case P::awdlPeerFound:
      return "awdlPeerFound";
    case P::transportReady:
      return "transportReady";
    case P::connectCountdown:
      return "connectCountdown";
    case P::hasActiveNetwork:
      return "hasActiveNetwork";
    case P::helperState:
      return "helperState";
    case P::hotspotCode:
      return "hotspotCode";
    case P::wifiLink:
      return "wifiLink";
  }
  return "?";
}

// Holds a reference to the journal, so the journal must outlive each handle given to the model.
class FakeWatchdog final : public StallWatchdogHandle {
 public:
  explicit FakeWatchdog(Journal& journal) : journal_(journal) {}
  void stop() override { journal_.add("watchdog stopped"); }

 private:
  Journal& journal_;
};

}  // namespace

void Journal::add(std::string entry) {
  {
    // The lock ends before the notification, so a woken waiter does not run straight into a mutex
    // that is still held.
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  changed_.notify_all();
}

std::vector<std::string> Journal::entries() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can walk through it without the lock while other threads go on
  // adding.
  return entries_;
}

std::vector<std::string> Journal::modelEntries() const {
  auto all = entries();
  // Drops the transport's own chatter from the copy; the journal keeps it. rfind with position 0
  // matches only at the start: "usbmux: x" goes, while a line that mentions usbmux further on
  // stays.
  std::erase_if(all, [](const std::string& e) {
    return e.rfind("[MuxFDClient]", 0) == 0 || e.rfind("[MuxForwarder]", 0) == 0 ||
           e.rfind("usbmux:", 0) == 0;
  });
  return all;
}

bool Journal::contains(const std::string& entry) const {
  // Takes no lock here, because count() takes it and a std::mutex must not be locked twice by one
  // thread.
  return count(entry) > 0;
}

std::size_t Journal::count(const std::string& entry) const {
  std::lock_guard lock(mutex_);
  // Whole entries are compared, not parts of them: "capture on 1082 (odd)" does not count as
  // "capture on 1082".
  return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry));
}

bool Journal::waitFor(const std::string& entry, std::size_t times,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is checked before the first sleep, so entries already present count. They count
  // from the last clear(), and the result is false if the timeout passes with too few.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(entries_.begin(), entries_.end(), entry)) >= times;
  });
}

void Journal::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

void RecordingDaemon::apply(bool enabled, std::int64_t socksPort,
                            std::vector<std::string> scopedRoutes, bool dns) {
  const bool plain = scopedRoutes.empty();
  // The tunnel follows first, so that a test that saw the entry sees the state too.
  if (upFollowsCapture) up = enabled;
  if (enabled) {
    // Unusual arguments change the text, so a test waiting for the plain line fails on them: port
    // 1082 without routes and with dns gives "capture on 1082", the same without dns gives
    // "capture on 1082 (odd)".
    journal_->add("capture on " + std::to_string(socksPort) + (plain && dns ? "" : " (odd)"));
  } else {
    // Switching off has one expected form too: port 1082, no routes, dns off.
    journal_->add(socksPort == 1082 && plain && !dns ? "capture off" : "capture off (odd)");
  }
}

void RecordingDaemon::disableBeforeExit() {
  journal_->add("disable before exit");
}

void FakePathMonitor::start(std::shared_ptr<MainQueue> queue, UpdateHandler handler) {
  // Starting only stores the queue and the handler; the model hears of a path when the test calls
  // push().
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
  handler_ = std::move(handler);
}

void FakePathMonitor::push(const MonitoredPath& path) {
  std::lock_guard lock(mutex_);
  // A push before start() is dropped, not saved for later.
  if (!queue_) return;
  // Handler and path are copied into the block, so it needs neither the mutex nor this object's
  // members when it runs later.
  queue_->async([handler = handler_, path] { handler(path); });
}

ModelHarness::ModelHarness(HarnessOptions options) {
  main = SerialQueue::create("main", SerialQueue::Kind::dedicated, clock);
  mainQueue = makeSerialMainQueue(main);

  // Port 0 lets the system choose a free port. The device then maps the fixed phone port to the
  // chosen one, so parallel runs do not collide.
  const auto tcpPort = peer.listen("127.0.0.1", 0, MuxChannelType::tcp);
  const auto udpPort = peer.listen("127.0.0.1", 0, MuxChannelType::udp);
  device.id = deviceID;
  if (tcpPort) device.ports[UsbMuxSession::phoneTCPPort] = tcpPort.value();
  if (udpPort) device.ports[UsbMuxSession::phoneUDPPort] = udpPort.value();
  // insert() leaves existing keys alone, so a test can add phone ports but not replace the two set
  // above.
  device.ports.insert(options.phonePorts.begin(), options.phonePorts.end());
  usbmuxd = std::make_unique<testing::FakeUsbmuxd>(files.file("usbmuxd"));
  if (options.attachPhone) usbmuxd->attach(device);
  if (options.startUsbmuxd) usbmuxd->start();

  defaults = std::make_unique<UserDefaults>(files.file("defaults.json"));
  AppModelEnvironment environment;
  environment.mainQueue = mainQueue;
  environment.daemon = daemon;
  environment.defaults = defaults.get();
  environment.interfaceAddresses = options.interfaceAddresses;
  // The log callbacks hold the shared journal themselves, so a line that arrives late still has
  // somewhere to go.
  environment.usbmux = usbmuxd->makeClient(
      [sink = sharedJournal](const std::string& line) { sink->add("usbmux: " + line); });
  environment.removeShellHooks = [this] {
    journal.add("shell hooks removed");
    return std::error_code();
  };
  environment.disableSystemSOCKSProxy = [this] {
    journal.add("system SOCKS proxy off");
    return true;
  };
  environment.removeStateFile = [this] { journal.add("state file removed"); };
  environment.makePathMonitor = [this](PathMonitorKind kind) -> std::shared_ptr<PathMonitor> {
    return kind == PathMonitorKind::allInterfaces ? pathMonitor : wifiMonitor;
  };
  // A test's own watchdog factory wins over withWatchdog; with neither, the environment's factory
  // is left as it was.
  if (options.makeStallWatchdog) {
    environment.makeStallWatchdog = options.makeStallWatchdog;
  } else if (options.withWatchdog) {
    environment.makeStallWatchdog = [this](AppModel&) -> std::shared_ptr<StallWatchdogHandle> {
      journal.add("watchdog started");
      return std::make_shared<FakeWatchdog>(journal);
    };
  }
  // The proxy port is always 1082; here the listener takes any free port instead,
  // or fails as the test asks.
  const auto listenerError = options.listenerError;
  environment.forwarderOptions.makeListener =
      [listenerError](std::uint16_t) -> Result<std::shared_ptr<LocalListener>, std::error_code> {
    if (listenerError) return fail(*listenerError);
    return MuxForwarder::makeListener(0);
  };
  if (options.makeDiscovery) environment.discovery = options.makeDiscovery(mainQueue);
  environment.notifications = &center;
  environment.log = [sink = sharedJournal](const std::string& line) { sink->add(line); };
  environment.flushLog = [this] { journal.add("log flushed"); };

  main->sync([&] {
    model = AppModel::create(std::move(environment));
    // The observer joins after create(), so properties set during creation leave no "set" lines.
    observer_ = model->addObserver([this](AppModel::Property property) {
      journal.add(std::string("set ") + propertyName(property));
    });
  });
  // Without both an attached phone and a running usbmuxd no device can appear, and the wait would
  // only use up its timeout.
  if (options.attachPhone && options.startUsbmuxd) {
    waitUntil([](AppModel& m) { return m.device().has_value(); });
  }
}

ModelHarness::~ModelHarness() {
  main->sync([&] {
    AppModelSteps::stopAll(*model);
    observer_ = {};
  });
  // A second visit to the queue, so that work stopAll() queued there runs while the model still
  // exists.
  main->sync([&] { model.reset(); });
}

void ModelHarness::run(const std::function<void(AppModel&)>& fn) {
  main->sync([&] { fn(*model); });
}

void ModelHarness::advance(std::chrono::seconds total) {
  // A handler whose log line a test just saw may not have armed its timer yet:
  // let it finish before the clock moves past the timer's deadline.
  main->sync([] {});
  // Moves in steps of one second and lets the queue drain after each, so a timer armed by a
  // handler in one step can fire in a later one. advance(3s) stops at 1, 2 and 3 seconds.
  for (std::chrono::seconds done{0}; done < total; done += 1s) {
    clock->advance(1s);
    main->sync([] {});
  }
  main->sync([] {});
}

bool ModelHarness::waitUntil(const std::function<bool(AppModel&)>& condition,
                             std::chrono::milliseconds timeout) {
  return testing::waitUntil([&] { return read([&](AppModel& m) { return condition(m); }); },
                            timeout);
}

bool ModelHarness::connectUp() {
  run([](AppModel& m) { m.connect(); });
  // True once the daemon was asked for capture with the usual arguments; an "(odd)" request lets
  // this time out.
  return journal.waitFor("capture on 1082");
}

std::shared_ptr<UsbMuxSession> ModelHarness::usbMux() {
  return read([](AppModel& m) { return m.session<UsbMuxSession>(); });
}

bool ModelHarness::dropPhoneChannels(std::size_t channels) {
  // A channel is ready on this side once usbmuxd has joined the socket, which can be
  // before the peer has taken the connection up.
  if (!testing::waitUntil([&] { return peer.openChannels() == channels; })) return false;
  peer.closeChannels();
  return true;
}

UniqueFd socksConnect(std::uint16_t proxyPort, std::uint16_t port, std::uint8_t command) {
  UniqueFd fd = testing::connectTcp(proxyPort);
  if (!fd) return {};
  // The SOCKS5 greeting: version 5, one method offered, and that method is 0, no authentication.
  const std::uint8_t greeting[] = {5, 1, 0};
  std::uint8_t reply[10];
  if (!testing::sendAll(fd.get(), greeting, sizeof greeting) ||
      ::recv(fd.get(), reply, 2, MSG_WAITALL) != 2) {
    return {};
  }
  const std::uint8_t request[] = {5,
                                  command,
                                  0,
                                  1,
                                  127,
                                  0,
                                  0,
                                  1,
                                  static_cast<std::uint8_t>(port >> 8),
                                  static_cast<std::uint8_t>(port & 0xff)};
  if (!testing::sendAll(fd.get(), request, sizeof request) ||
      ::recv(fd.get(), reply, 10, MSG_WAITALL) != 10 || reply[1] != 0) {
    return {};
  }
  return fd;
}

}  // namespace velmora::modeltest
