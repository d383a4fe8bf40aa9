/*
 * Builds a complete tunnelled connection on one machine and gives tests the steps to disturb and
 * observe it. The constructor goes in a fixed order, from namespaces, network and web server
 * through peer, daemon and fake usbmuxd to the model, and stops at the first failure, which
 * failure() then reports. Model log lines, requests to the daemon and environment hooks meet in
 * one locked journal, whose times let a test wait for what follows its own action. Waits poll
 * every 5 ms and give up at a limit. The destructor stops the model before the programs it talks
 * to.
 */
#include "tests/connection/ConnectionWorld.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/connection/UsbMuxSession.h"
#include "daemon/contract/ControlFrame.h"
#include "tests/connection/AppModelSteps.h"
#include "tests/daemon/TestFiles.h"
#include "tests/daemon/control/ControlTestClient.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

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

// The real daemon client with a journal of what the model asks of it and of each
// change of the tunnel state it reports.
class JournallingDaemon final : public DaemonControl {
 public:
  JournallingDaemon(std::shared_ptr<DaemonTunnelController> client, TimedJournal& journal)
      : client_(client), control_(makeDaemonControl(client)), journal_(journal) {
    // The observer may be called for changes other than up and down, so only flips are journalled.
    // wasUp_ starts false: reports of down, up, up, down add one "up" entry and then one "down"
    // entry.
    subscription_ = client->observe([this] {
      if (client_->isUp() == wasUp_) return;
      wasUp_ = client_->isUp();
      journal_.add(wasUp_ ? "model sees daemon up" : "model sees daemon down");
    });
  }

  void apply(bool enabled, std::int64_t socksPort, std::vector<std::string> scopedRoutes,
             bool dns) override {
    // Journalled before the request is passed on, so the entry precedes whatever the request sets
    // off. Port 1082 gives "capture on 1082"; scoped routes and the DNS flag are not recorded.
    journal_.add(enabled ? "capture on " + std::to_string(socksPort) : "capture off");
    control_->apply(enabled, socksPort, std::move(scopedRoutes), dns);
  }
  bool isUp() const override { return control_->isUp(); }
  bool fullCapture() const override { return control_->fullCapture(); }
  bool dns() const override { return control_->dns(); }
  std::string installStatusName() const override { return control_->installStatusName(); }
  void disableBeforeExit() override { control_->disableBeforeExit(); }

 private:
  const std::shared_ptr<DaemonTunnelController> client_;
  const std::shared_ptr<DaemonControl> control_;
  // Only a reference, so the journal has to outlive this object.
  TimedJournal& journal_;
  DaemonTunnelController::Subscription subscription_;
  bool wasUp_ = false;
};

}  // namespace

void TimedJournal::add(std::string entry) {
  std::lock_guard lock(mutex_);
  // The time is read under the lock, which keeps the entries in time order even when several
  // threads add at once.
  entries_.emplace_back(Clock::now(), std::move(entry));
}

std::vector<std::string> TimedJournal::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [at, e] : entries_) out.push_back(e);
  return out;
}

// Looks at the whole history without regard to time, so an entry from an earlier step of the test
// counts too.
bool TimedJournal::contains(const std::string& entry) const {
  const auto all = entries();
  return std::find(all.begin(), all.end(), entry) != all.end();
}

// With entries at 3 s and 7 s and `since` at 5 s, the result is 7 s. Matches are not used up: the
// same call again finds the same entry. The lock is held for one poll at a time so that add() can
// get in between, and a timeout gives an empty result.
std::optional<SteadyTime> TimedJournal::waitFor(const std::string& entry, SteadyTime since,
                                                std::chrono::milliseconds timeout) {
  std::optional<SteadyTime> found;
  testsupport::waitUntil(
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
      timeout, 5ms);
  return found;
}

ConnectionWorld::ConnectionWorld(std::function<void(AppModelEnvironment&)> customize) {
  // Child processes and later threads inherit the namespaces, so this has to come before
  // everything else is started.
  const std::string reason = testsupport::enterPrivateNamespaces();
  if (!reason.empty()) {
    failure_ = "skip: " + reason;
    return;
  }
  ip_ = testsupport::ipTool();
  // The step that fails has already recorded its reason. After this return main and model are
  // still null, so onMain() must not be used.
  if (!setUpNetwork() || !startPeer() || !startDaemon()) return;

  main = SerialQueue::create("main", SerialQueue::Kind::dedicated);
  mainQueue = makeSerialMainQueue(main);
  device.id = 7;
  device.host = phoneHost;
  device.ports[UsbMuxSession::phoneTCPPort] = UsbMuxSession::phoneTCPPort;
  device.ports[UsbMuxSession::phoneUDPPort] = UsbMuxSession::phoneUDPPort;
  usbmuxd = std::make_unique<testing::FakeUsbmuxd>("/tmp/usbmuxd");
  usbmuxd->attach(device);
  if (!usbmuxd->start()) {
    fail("the fake usbmuxd does not start");
    return;
  }

  AppModelEnvironment environment;
  environment.mainQueue = mainQueue;
  environment.usbmux = usbmuxd->makeClient();
  environment.disableSystemSOCKSProxy = [this] {
    journal.add("system SOCKS proxy off");
    return false;
  };
  environment.removeStateFile = [this] { journal.add("state file removed"); };
  environment.log = [sink = sharedJournal](const std::string& line) { sink->add(line); };
  environment.flushLog = [] {};
  // Runs after the hooks above are set, so it can replace them. The daemon is assigned afterwards,
  // and one set here would be overwritten.
  if (customize) customize(environment);
  main->sync([&] {
    DaemonTunnelController::Options options;
    options.log = [sink = sharedJournal](std::string_view line) { sink->add(std::string(line)); };
    environment.daemon = std::make_shared<JournallingDaemon>(
        DaemonTunnelController::create(mainQueue, options), journal);
    model = AppModel::create(std::move(environment));
    // Journalled as it happens: a hop to read the stored value could land behind
    // reports that other queues post meanwhile.
    observer_ = model->addObserver([this](AppModel::Property property) {
      if (property == AppModel::Property::transportReady) journal.add("set transportReady");
    });
  });
  // Returning only once the phone is known lets a test call connect() straight away.
  if (!testsupport::waitUntil(
          [&] { return onMain([](AppModel& m) { return m.device().has_value(); }); }, 10s, 5ms)) {
    fail("the model never saw the phone");
  }
}

ConnectionWorld::~ConnectionWorld() {
  // Either may be null when the constructor stopped early.
  if (main && model) {
    main->sync([&] {
      AppModelSteps::stopAll(*model);
      observer_ = {};
    });
    // A second pass through the queue, so that work posted to it while stopping runs while the
    // model still exists.
    main->sync([&] { model.reset(); });
  }
  usbmuxd.reset();
  daemon_.reset();
  peer_.reset();
  web_.reset();
}

// Keeps the first reason, since later failures tend to follow from it. The constant false lets
// callers write `return fail(...)`.
bool ConnectionWorld::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

// For example, {"curl", "-sf"} becomes {ip_, "netns", "exec", "srv", "curl", "-sf"}.
std::vector<std::string> ConnectionWorld::inSrv(std::vector<std::string> argv) const {
  std::vector<std::string> full{ip_, "netns", "exec", "srv"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

bool ConnectionWorld::setUpNetwork() {
  // The order matters: veth1 must exist before it is moved, and it gets its address only after the
  // move, because changing namespace drops an interface's addresses. The web server's address sits
  // on the loopback of "srv", and no step adds a route to it on this side.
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
  // The temporary stream closes at the end of the statement, so the page is complete before the
  // server starts.
  std::ofstream("/tmp/www/page.txt") << page;
  web_ = ChildProcess::start(
      inSrv({"python3", "-m", "http.server", "--bind", webServer, "--directory", "/tmp/www", "80"}),
      "/tmp/web.log");
  if (!web_) return fail("the web server does not start");
  // Asked from inside "srv", as the address cannot be reached from here yet. A started process
  // alone does not prove that it serves.
  const bool serving = testsupport::waitUntil(
      [&] {
        return runTool(inSrv({"curl", "-sf", "--max-time", "1",
                              std::string("http://") + webServer + "/page.txt"}))
            .succeeded();
      },
      15s, 5ms);
  if (!serving)
    return fail("the web server does not answer: " + testsupport::slurp("/tmp/web.log"));
  return true;
}

bool ConnectionWorld::startPeer() {
  // A restarted peer must not be taken as ready because of the "listening" lines its predecessor
  // left.
  std::remove("/tmp/peer.log");
  peer_ = ChildProcess::start(
      inSrv({VELMORA_TEST_PEER_PATH, "--tcp-listen", std::string(phoneHost) + ":1090",
             "--udp-listen", std::string(phoneHost) + ":1091"}),
      "/tmp/peer.log");
  if (!peer_) return fail("the test peer does not start");
  const bool listening = testsupport::waitUntil(
      [] {
        const std::string out = testsupport::slurp("/tmp/peer.log");
        return out.find("listening tcp") != std::string::npos &&
               out.find("listening udp") != std::string::npos;
      },
      10s, 5ms);
  return listening || fail("the test peer does not listen: " + testsupport::slurp("/tmp/peer.log"));
}

void ConnectionWorld::killPeer() {
  if (peer_) peer_->stop(SIGKILL, 2s);
  // With the handle gone, a second kill or a later signalPeer() does nothing until startPeer()
  // runs again.
  peer_.reset();
}

void ConnectionWorld::signalPeer(int signal) {
  // A negative number addresses the process group of that id, so the peer must lead a group of its
  // own.
  if (peer_) ::kill(-peer_->pid(), signal);
}

std::optional<ChildProcess> ConnectionWorld::startInSrv(std::vector<std::string> argv,
                                                        const std::string& logPath) {
  return ChildProcess::start(inSrv(std::move(argv)), logPath);
}

bool ConnectionWorld::startDaemon() {
  std::string error;
  daemon_ = ChildProcess::start({VELMORA_DAEMON_PATH}, "/tmp/daemon.out", &error);
  if (!daemon_) return fail("the daemon does not start: " + error);
  // Ready means that a status request is answered, not just that the process runs. Each poll makes
  // a new client.
  const bool answering = testsupport::waitUntil(
      [] { return testsupport::ControlTestClient(controlSocketPath).status().has_value(); }, 15s,
      5ms);
  return answering || fail("the daemon does not answer: " + daemonLog());
}

void ConnectionWorld::killDaemon() {
  if (daemon_) daemon_->stop(SIGKILL, 2s);
  daemon_.reset();
}

// A reply of {"status": {"phase": "up"}} gives "up". No reply, or one without a status object or
// phase, gives an empty string, so waitPhase() simply keeps polling while the daemon is away.
std::string ConnectionWorld::daemonPhase() {
  testsupport::ControlTestClient client(controlSocketPath);
  const auto reply = client.status();
  if (!reply || !(*reply)["status"].is_object()) return {};
  return (*reply)["status"].value("phase", "");
}

std::optional<SteadyTime> ConnectionWorld::waitPhase(const std::string& phase,
                                                     std::chrono::milliseconds timeout) {
  std::optional<SteadyTime> seen;
  testsupport::waitUntil(
      [&] {
        if (daemonPhase() != phase) return false;
        // Taken after the reply, so it lags the real change by up to one poll and one request. A
        // phase that comes and goes between polls can be missed.
        seen = Clock::now();
        return true;
      },
      timeout, 5ms);
  return seen;
}

ProcessResult ConnectionWorld::curlPage(int seconds) {
  // The process deadline is two seconds longer than curl's own limit, so curl normally ends first:
  // curlPage(2) gives curl 2 s and the process 4 s. With -f an HTTP error status counts as failure
  // too.
  return runTool({"curl", "-sf", "--max-time", std::to_string(seconds),
                  std::string("http://") + webServer + "/page.txt"},
                 std::chrono::seconds(seconds + 2));
}

ProcessResult ConnectionWorld::dig(const std::vector<std::string>& args) {
  // One try of 3 s stays well inside the 10 s deadline of runTool().
  std::vector<std::string> argv{"dig", "+time=3", "+tries=1"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

std::string ConnectionWorld::routes() {
  return runTool({ip_, "-o", "-4", "route", "show"}).out;
}

std::string ConnectionWorld::daemonLog() {
  // The daemon's own log, separate from /tmp/daemon.out, which receives the output of the process.
  return testsupport::slurp("/tmp/velmora-daemon.log");
}

}  // namespace velmora::modeltest
