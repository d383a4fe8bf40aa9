#include "tests/connection/ConnectionWorld.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon/contract/ControlFrame.h"
#include "tests/daemon/TestFiles.h"
#include "tests/daemon/control/ControlTestClient.h"
#include "tests/support/TestNamespaces.h"

namespace velmora::modeltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

ProcessResult runTool(const std::vector<std::string>& argv,
                      std::chrono::milliseconds deadline = 10s) {
  ProcessOptions options;
  options.deadline = deadline;
  return runProcess(argv, options);
}

template <class F>
bool poll(F&& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

nlohmann::json captureRequest(bool enabled, std::int64_t port, bool dns) {
  return {{"enabled", enabled},
          {"socksPort", port},
          {"scopedRoutes", nlohmann::json::array()},
          {"dns", dns}};
}

// The daemon's control socket as the model's daemon client: one connection for
// its life (the owner of the capture), a status request once a second on the main
// queue, replies read at once (the daemon answers before any tunnel work).
class ControlSocketDaemon final : public DaemonControl,
                                  public std::enable_shared_from_this<ControlSocketDaemon> {
 public:
  ControlSocketDaemon(std::shared_ptr<MainQueue> main, TimedJournal& journal)
      : main_(std::move(main)), journal_(journal) {}

  void startPolling() {
    poll();
    timer_ = main_->every(1s, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->poll();
    });
  }

  void apply(bool enabled, std::int64_t socksPort, std::vector<std::string>, bool dns) override {
    journal_.add(enabled ? "capture on " + std::to_string(socksPort) : "capture off");
    if (!connected()) return;
    (void)client_->apply(captureRequest(enabled, socksPort, dns), ++nextID_);
  }
  bool isUp() const override { return up_; }
  bool fullCapture() const override { return fullCapture_; }
  bool dns() const override { return dns_; }
  std::string installStatusName() const override { return "enabled"; }
  void disableBeforeExit() override {
    testsupport::ControlTestClient once(kControlSocketPath);
    (void)once.apply(captureRequest(false, 1082, false));
  }

 private:
  bool connected() {
    if (!client_ || !client_->connected()) {
      client_ = std::make_unique<testsupport::ControlTestClient>(kControlSocketPath);
    }
    return client_->connected();
  }

  void poll() {
    const bool wasUp = up_;
    up_ = fullCapture_ = dns_ = false;
    if (connected()) {
      const auto reply = client_->status(++nextID_);
      if (!reply) {
        client_.reset();
      } else if (const auto& status = (*reply)["status"]; status.is_object()) {
        up_ = status.value("up", false);
        fullCapture_ = status.value("fullCapture", false);
        dns_ = status.value("dns", false);
      }
    }
    if (up_ != wasUp) journal_.add(up_ ? "model sees daemon up" : "model sees daemon down");
  }

  const std::shared_ptr<MainQueue> main_;
  TimedJournal& journal_;
  std::unique_ptr<testsupport::ControlTestClient> client_;
  int nextID_ = 0;
  bool up_ = false, fullCapture_ = false, dns_ = false;
  TimerHandle timer_;
};

}  // namespace

void TimedJournal::add(std::string entry) {
  std::lock_guard lock(mutex_);
  entries_.emplace_back(Clock::now(), std::move(entry));
}

std::vector<std::string> TimedJournal::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [at, e] : entries_) out.push_back(e);
  return out;
}

bool TimedJournal::contains(const std::string& entry) const {
  const auto all = entries();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

std::optional<SteadyTime> TimedJournal::waitFor(const std::string& entry, SteadyTime since,
                                                std::chrono::milliseconds timeout) {
  std::optional<SteadyTime> found;
  poll(
      [&] {
        std::lock_guard lock(mutex_);
        for (const auto& [at, e] : entries_) {
          if (at >= since && e == entry) {
            found = at;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

ConnectionWorld::ConnectionWorld() {
  const std::string reason = testsupport::enterPrivateNamespaces();
  if (!reason.empty()) {
    failure_ = "skip: " + reason;
    return;
  }
  ip_ = testsupport::ipTool();
  if (!setUpNetwork() || !startPeer() || !startDaemon()) return;

  main = SerialQueue::create("main", SerialQueue::Kind::dedicated);
  mainQueue = makeSerialMainQueue(main);
  device.id = 7;
  device.host = phoneHost;
  device.ports[AppModel::phoneTCPPort] = AppModel::phoneTCPPort;
  device.ports[AppModel::phoneUDPPort] = AppModel::phoneUDPPort;
  usbmuxd = std::make_unique<testing::FakeUsbmuxd>("/tmp/usbmuxd");
  usbmuxd->attach(device);
  if (!usbmuxd->start()) {
    fail("the fake usbmuxd does not start");
    return;
  }

  auto daemonClient = std::make_shared<ControlSocketDaemon>(mainQueue, journal);
  AppModelEnvironment environment;
  environment.mainQueue = mainQueue;
  environment.daemon = daemonClient;
  environment.usbmux = usbmuxd->makeClient();
  environment.disableSystemSOCKSProxy = [this] {
    journal.add("system SOCKS proxy off");
    return false;
  };
  environment.removeStateFile = [this] { journal.add("state file removed"); };
  environment.log = [this](const std::string& line) { journal.add(line); };
  environment.flushLog = [] {};
  main->sync([&] {
    daemonClient->startPolling();
    model = AppModel::create(std::move(environment));
    // Journalled as it happens: a hop to read the stored value could land behind
    // reports that other queues post meanwhile.
    observer_ = model->addObserver([this](AppModel::Property property) {
      if (property == AppModel::Property::transportReady) journal.add("set transportReady");
    });
  });
  if (!poll([&] { return onMain([](AppModel& m) { return m.device().has_value(); }); }, 10s)) {
    fail("the model never saw the phone");
  }
}

ConnectionWorld::~ConnectionWorld() {
  if (main && model) {
    main->sync([&] {
      model->stopAll();
      observer_ = {};
    });
    main->sync([&] { model.reset(); });
  }
  usbmuxd.reset();
  daemon_.reset();
  peer_.reset();
  web_.reset();
}

bool ConnectionWorld::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

std::vector<std::string> ConnectionWorld::inSrv(std::vector<std::string> argv) const {
  std::vector<std::string> full{ip_, "netns", "exec", "srv"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool ConnectionWorld::setUpNetwork() {
  const std::vector<std::vector<std::string>> steps{
      {ip_, "netns", "add", "srv"},
      {ip_, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
      {ip_, "link", "set", "veth1", "netns", "srv"},
      {ip_, "addr", "add", "198.51.100.1/24", "dev", "veth0"},
      {ip_, "link", "set", "veth0", "up"},
      inSrv({ip_, "link", "set", "lo", "up"}),
      inSrv({ip_, "addr", "add", "198.51.100.2/24", "dev", "veth1"}),
      inSrv({ip_, "link", "set", "veth1", "up"}),
      inSrv({ip_, "addr", "add", std::string(webServer) + "/32", "dev", "lo"}),
  };
  for (const auto& step : steps) {
    std::string out;
    if (!testsupport::run(step, &out)) return fail("network set-up failed: " + out);
  }
  ::mkdir("/tmp/www", 0755);
  std::ofstream("/tmp/www/page.txt") << page;
  web_ = ChildProcess::start(
      inSrv({"python3", "-m", "http.server", "--bind", webServer, "--directory", "/tmp/www", "80"}),
      "/tmp/web.log");
  if (!web_) return fail("the web server does not start");
  const bool serving = poll(
      [&] {
        return runTool(inSrv({"curl", "-sf", "--max-time", "1",
                              std::string("http://") + webServer + "/page.txt"}))
            .succeeded();
      },
      15s);
  if (!serving)
    return fail("the web server does not answer: " + testsupport::slurp("/tmp/web.log"));
  return true;
}

bool ConnectionWorld::startPeer() {
  std::remove("/tmp/peer.log");
  peer_ = ChildProcess::start(
      inSrv({VELMORA_TEST_PEER_PATH, "--tcp-listen", std::string(phoneHost) + ":1090",
             "--udp-listen", std::string(phoneHost) + ":1091"}),
      "/tmp/peer.log");
  if (!peer_) return fail("the test peer does not start");
  const bool listening = poll(
      [] {
        const std::string out = testsupport::slurp("/tmp/peer.log");
        return out.find("listening tcp") != std::string::npos &&
               out.find("listening udp") != std::string::npos;
      },
      10s);
  return listening || fail("the test peer does not listen: " + testsupport::slurp("/tmp/peer.log"));
}

void ConnectionWorld::killPeer() {
  if (peer_) peer_->stop(SIGKILL, 2s);
  peer_.reset();
}

bool ConnectionWorld::startDaemon() {
  std::string error;
  daemon_ = ChildProcess::start({VELMORA_DAEMON_PATH}, "/tmp/daemon.out", &error);
  if (!daemon_) return fail("the daemon does not start: " + error);
  const bool answering = poll(
      [] { return testsupport::ControlTestClient(kControlSocketPath).status().has_value(); }, 15s);
  return answering || fail("the daemon does not answer: " + daemonLog());
}

std::string ConnectionWorld::daemonPhase() {
  testsupport::ControlTestClient client(kControlSocketPath);
  const auto reply = client.status();
  if (!reply || !(*reply)["status"].is_object()) return {};
  return (*reply)["status"].value("phase", "");
}

std::optional<SteadyTime> ConnectionWorld::waitPhase(const std::string& phase,
                                                     std::chrono::milliseconds timeout) {
  std::optional<SteadyTime> seen;
  poll(
      [&] {
        if (daemonPhase() != phase) return false;
        seen = Clock::now();
        return true;
      },
      timeout);
  return seen;
}

ProcessResult ConnectionWorld::curlPage(int seconds) {
  return runTool({"curl", "-sf", "--max-time", std::to_string(seconds),
                  std::string("http://") + webServer + "/page.txt"},
                 std::chrono::seconds(seconds + 2));
}

ProcessResult ConnectionWorld::dig(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dig", "+time=3", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

std::string ConnectionWorld::routes() {
  return runTool({ip_, "-o", "-4", "route", "show"}).out;
}

std::string ConnectionWorld::daemonLog() {
  return testsupport::slurp("/tmp/velmora-daemon.log");
}

}  // namespace velmora::modeltest
