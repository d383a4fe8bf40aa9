/*
 * Builds a two-machine network on one host for the wireless transport tests: the test process acts
 * as the computer, and a second pair of network and mount namespaces, held open by a sleeping
 * child, acts as the phone. The constructor goes through namespaces, links, optional discovery and
 * the web server, and creates the model last, on its own serial queue. A step that does not come
 * up records its reason in failure_ and ends construction there, so main and model stay null and a
 * test must look at failure() first. Commands reach the phone by being wrapped in nsenter with the
 * holder's pid. Readiness is polled, through inodes, sockets, logs or a real request, because a
 * started process is not yet a serving one.
 */
#include "tests/wireless/WirelessWorld.h"

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/discovery/AvahiServiceDiscovery.h"
#include "tests/connection/AppModelSteps.h"
#include "tests/daemon/TestFiles.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

namespace velmora::wirelesstest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A daemon client that takes every capture request as done at once: the capture
// itself is not what these tests look at.
class RecordingDaemon final : public DaemonControl {
 public:
  explicit RecordingDaemon(TimedJournal& journal) : journal_(journal) {}
  void apply(bool enabled, std::int64_t socksPort, std::vector<std::string>, bool) override {
    // Set before the journal line is added, so a test that waits for the line finds isUp() already
    // changed.
    up_ = enabled;
    journal_.add(enabled ? "capture on " + std::to_string(socksPort) : "capture off");
  }
  bool isUp() const override { return up_; }
  bool fullCapture() const override { return up_; }
  bool dns() const override { return up_; }
  std::string installStatusName() const override { return "enabled"; }
  void disableBeforeExit() override {}

 private:
  // Not owned: the journal has to outlive the model, which holds this client through its
  // environment.
  TimedJournal& journal_;
  std::atomic<bool> up_{false};
};

// The links are joined with commas and no trailing one: {"wl0", "p2p0"} gives
// allow-interfaces=wl0,p2p0. A rate limit interval of 0 turns off avahi's packet limiting, which
// could otherwise delay answers in a test.
std::string avahiConfig(const std::string& hostName, const std::vector<std::string>& links) {
  std::string allow;
  for (const auto& l : links) allow += (allow.empty() ? "" : ",") + l;
  return "[server]\nhost-name=" + hostName +
         "\nuse-ipv4=yes\nuse-ipv6=yes\nallow-interfaces=" + allow +
         "\nenable-dbus=yes\nratelimit-interval-usec=0\n[wide-area]\nenable-wide-area=no\n" +
         "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
}

}  // namespace

// Entering the namespaces comes before the main queue is made, because a new thread inherits the
// namespaces of the thread that creates it. A queue thread started earlier would stay in the
// host's network.
WirelessWorld::WirelessWorld(Options options) : options_(std::move(options)) {
  const std::string reason = testsupport::enterPrivateNamespaces();
  if (!reason.empty()) {
    failure_ = "skip: " + reason;
    return;
  }
  ip_ = testsupport::ipTool();
  if (!setUpPhone()) return;
  // Links come before discovery, since the avahi configuration names these interfaces.
  for (const auto& link : options_.links) {
    if (!addLink(link)) return;
  }
  if (options_.discovery && !startDiscovery()) return;
  if (!startWebServer(options_.bigFileBytes)) return;

  main = SerialQueue::create("main", SerialQueue::Kind::dedicated);
  mainQueue = makeSerialMainQueue(main);
  defaults = std::make_unique<UserDefaults>("/tmp/velmora-defaults.json");
  AppModelEnvironment environment;
  environment.mainQueue = mainQueue;
  environment.daemon = std::make_shared<RecordingDaemon>(journal);
  USBMux::Options usb;
  usb.socketPath = "/tmp/no-usbmuxd";
  usb.log = [](const std::string&) {};
  environment.usbmux = USBMux::create(usb);
  environment.defaults = defaults.get();
  environment.log = [this](const std::string& line) { journal.add(line); };
  environment.flushLog = [] {};
  if (options_.discovery) {
    environment.discovery = AvahiServiceDiscovery::create(
        mainQueue, [this](const std::string& line) { journal.add(line); });
  }
  // Created on the main queue, where the rest of this class also touches the model; sync makes the
  // constructor wait until it exists.
  main->sync([&] { model = AppModel::create(std::move(environment)); });
}

// Also runs after a construction that stopped half way, so each part is either checked or harmless
// when empty.
WirelessWorld::~WirelessWorld() {
  if (main && model) {
    main->sync([&] { AppModelSteps::stopAll(*model); });
    // A second sync rather than one: work that stopAll queued on the serial main queue runs before
    // the model goes.
    main->sync([&] { model.reset(); });
  }
  phonePrograms_.clear();
  // Avahi before the buses it is on.
  stopComputerAvahi();
  // With discovery the list is computer bus, phone bus, phone avahi. Going backwards stops the
  // phone's avahi before its bus.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) it->stop(SIGTERM, 2s);
  services_.clear();
  // Last, because its pid is how the phone's namespaces are reached.
  holder_.reset();
}

// Keeps the first reason, which is nearest the cause, and returns false so that callers can write
// "return fail(...)" or "up || fail(...)".
bool WirelessWorld::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

// Needs a running holder_. {"ip", "link"} becomes "nsenter -t <pid> -n -m -- ip link"; the "--"
// keeps nsenter from reading the program's own options.
std::vector<std::string> WirelessWorld::inPhone(std::vector<std::string> argv) const {
  std::vector<std::string> full{"nsenter", "-t", std::to_string(holder_->pid()), "-n", "-m", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

ProcessResult WirelessWorld::onPhone(const std::vector<std::string>& argv,
                                     std::chrono::milliseconds deadline) {
  ProcessOptions options;
  options.deadline = deadline;
  return runProcess(inPhone(argv), options);
}

bool WirelessWorld::setUpPhone() {
  // The phone's namespaces live as long as this process that holds them.
  holder_ = ChildProcess::start(
      {"unshare", "--net", "--mount", "--propagation", "private", "sleep", "100000"});
  if (!holder_) return fail("cannot start the phone's namespaces");
  const std::string own = "/proc/self/ns/net";
  const std::string theirs = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
  // The child exists before unshare has done its work, and until then its net namespace is still
  // ours. Entering it that early would configure the computer instead of the phone, so wait until
  // the two inodes differ.
  const bool separate = testsupport::waitUntil(
      [&] {
        struct stat a {
        }, b{};
        return ::stat(own.c_str(), &a) == 0 && ::stat(theirs.c_str(), &b) == 0 &&
               a.st_ino != b.st_ino;
      },
      5s, 5ms);
  if (!separate) return fail("the phone's namespaces do not come up");
  // The phone's own tmpfs on /run lets both sides use the same bus socket path without meeting.
  // /tmp is not replaced, so files written there by the test are visible to the phone's programs.
  const std::vector<std::vector<std::string>> steps{
      // Each side's /sys shows its own interfaces (their kinds are read there).
      {"mount", "-t", "sysfs", "sysfs", "/sys"},
      inPhone({"mount", "-t", "sysfs", "sysfs", "/sys"}),
      inPhone({"mount", "-t", "tmpfs", "tmpfs", "/run"}),
      inPhone({ip_, "link", "set", "lo", "up"}),
      inPhone({ip_, "addr", "add", std::string(webServer) + "/32", "dev", "lo"}),
  };
  for (const auto& step : steps) {
    std::string out;
    if (!testsupport::run(step, &out)) return fail("phone set-up failed: " + out);
  }
  return true;
}

// Two interfaces in one namespace cannot share a name, so the far end of "wl0" starts as "wl0-ph",
// moves to the phone and is renamed "wl0" there. Linux allows 15 characters in an interface name,
// which leaves 12 for link.name.
bool WirelessWorld::addLink(const Link& link) {
  const std::string other = link.name + "-ph";
  const std::string pid = std::to_string(holder_->pid());
  // No duplicate address detection: link-local addresses are usable at once.
  const std::string noDad = "net.ipv6.conf." + link.name + ".accept_dad=0";
  std::vector<std::vector<std::string>> steps{
      {ip_, "link", "add", link.name, "type", "veth", "peer", "name", other},
      {ip_, "link", "set", other, "netns", pid},
      inPhone({ip_, "link", "set", other, "name", link.name}),
      {"sysctl", "-qw", noDad},
      inPhone({"sysctl", "-qw", noDad}),
  };
  // Only the computer's address is looked at; when it is given, phoneAddress must be given too.
  if (!link.computerAddress.empty()) {
    steps.push_back({ip_, "addr", "add", link.computerAddress, "dev", link.name});
    steps.push_back(inPhone({ip_, "addr", "add", link.phoneAddress, "dev", link.name}));
  }
  // Up comes after the sysctl steps, because the kernel assigns the link-local address when the
  // link comes up and accept_dad has to be 0 by then.
  steps.push_back({ip_, "link", "set", link.name, "up"});
  steps.push_back(inPhone({ip_, "link", "set", link.name, "up"}));
  for (const auto& step : steps) {
    std::string out;
    if (!testsupport::run(step, &out)) return fail("link set-up failed: " + out);
  }
  return true;
}

bool WirelessWorld::startDiscovery() {
  std::vector<std::string> links;
  for (const auto& l : options_.links) links.push_back(l.name);
  // The unnamed streams close at the end of each statement, so the files are complete before a
  // daemon reads them.
  std::ofstream("/tmp/avahi-computer.conf") << avahiConfig("computer", links);
  std::ofstream("/tmp/avahi-phone.conf") << avahiConfig("phone", links);
  const bool phoneSide[] = {false, true};
  for (const bool phone : phoneSide) {
    auto wrap = [&](std::vector<std::string> argv) { return phone ? inPhone(argv) : argv; };
    const std::string side = phone ? "phone" : "computer";
    std::string out;
    if (!testsupport::run(wrap({"mkdir", "-p", "/run/dbus"}), &out)) {
      return fail("no /run/dbus: " + out);
    }
    // --nofork keeps the daemon as the child that is held here, so stopping the child stops the
    // bus.
    auto bus = ChildProcess::start(wrap({"dbus-daemon", "--system", "--nofork", "--nopidfile"}),
                                   "/tmp/dbus-" + side + ".log");
    if (!bus) return fail("dbus-daemon does not start");
    services_.push_back(std::move(*bus));
    // The socket is tested by a program run on that side, since the phone's /run cannot be seen
    // from here. Avahi needs the bus, so it starts after this.
    const bool busUp = testsupport::waitUntil(
        [&] {
          ProcessOptions o;
          o.deadline = 2s;
          return runProcess(wrap({"test", "-S", "/run/dbus/system_bus_socket"}), o).succeeded();
        },
        10s, 5ms);
    if (!busUp) return fail("the " + side + " bus does not come up");
    if (!startAvahi(phone)) return false;
  }
  return true;
}

bool WirelessWorld::startAvahi(bool phone) {
  const std::string side = phone ? "phone" : "computer";
  const std::string log = "/tmp/avahi-" + side + ".log";
  // A restart reuses the log's name; an old "Server startup complete" would end the wait below too
  // early.
  std::remove(log.c_str());
  std::vector<std::string> argv{"avahi-daemon", "--no-drop-root", "--no-chroot", "-f",
                                "/tmp/avahi-" + side + ".conf"};
  auto avahi = ChildProcess::start(phone ? inPhone(argv) : argv, log);
  if (!avahi) return fail("avahi-daemon does not start");
  // The computer's daemon is kept apart from services_ so that a test can stop and restart it
  // alone.
  if (phone) {
    services_.push_back(std::move(*avahi));
  } else {
    computerAvahi_ = std::move(*avahi);
  }
  const bool up = testsupport::waitUntil(
      [&] { return testsupport::slurp(log).find("Server startup complete") != std::string::npos; },
      15s, 5ms);
  return up || fail("avahi-daemon (" + side + ") does not start: " + testsupport::slurp(log));
}

// Does nothing when no daemon is held, so the destructor may call it after a test already has.
void WirelessWorld::stopComputerAvahi() {
  if (computerAvahi_) computerAvahi_->stop(SIGTERM, 5s);
  computerAvahi_.reset();
}

bool WirelessWorld::startComputerAvahi() {
  return startAvahi(false);
}

bool WirelessWorld::startWebServer(std::uint64_t bigFileBytes) {
  ::mkdir("/tmp/www", 0755);
  std::ofstream("/tmp/www/page.txt") << page;
  if (bigFileBytes > 0) {
    std::string out;
    // truncate makes a sparse file: it has the full size and reads as zeros, but takes almost no
    // disk space.
    if (!testsupport::run({"truncate", "-s", std::to_string(bigFileBytes), "/tmp/www/big.bin"},
                          &out)) {
      return fail("no big file: " + out);
    }
  }
  if (!startOnPhone("web", {"python3", "-m", "http.server", "--bind", webServer, "--directory",
                            "/tmp/www", "80"})) {
    return false;
  }
  // The request is made from the phone, so this shows that the server answers, not that the
  // computer can reach it.
  const bool serving = testsupport::waitUntil(
      [&] {
        return onPhone({"curl", "-sf", "--max-time", "1",
                        std::string("http://") + webServer + "/page.txt"})
            .succeeded();
      },
      15s, 5ms);
  return serving || fail("the web server does not answer: " + phoneOutput("web"));
}

// True means started, not ready; use waitPhoneOutput for that. The old entry has to be erased
// first because emplace would leave it in place, and the old log is removed so that phoneOutput
// shows this run alone.
bool WirelessWorld::startOnPhone(const std::string& name, const std::vector<std::string>& argv) {
  phonePrograms_.erase(name);
  const std::string log = "/tmp/phone-" + name + ".log";
  std::remove(log.c_str());
  std::string error;
  auto child = ChildProcess::start(inPhone(argv), log, &error);
  if (!child) return fail("cannot start " + name + ": " + error);
  phonePrograms_.emplace(name, std::move(*child));
  return true;
}

// An unknown name is ignored. The log file stays, so phoneOutput still works afterwards.
void WirelessWorld::stopOnPhone(const std::string& name, int signal) {
  auto it = phonePrograms_.find(name);
  if (it == phonePrograms_.end()) return;
  it->second.stop(signal, 2s);
  phonePrograms_.erase(it);
}

std::string WirelessWorld::phoneOutput(const std::string& name) const {
  return testsupport::slurp("/tmp/phone-" + name + ".log");
}

bool WirelessWorld::waitPhoneOutput(const std::string& name, const std::string& text,
                                    std::chrono::milliseconds timeout) {
  return testsupport::waitUntil([&] { return phoneOutput(name).find(text) != std::string::npos; },
                                timeout, 5ms);
}

// The service is announced for as long as avahi-publish runs, so stopOnPhone(name) withdraws it.
bool WirelessWorld::publish(const std::string& name, const std::string& type, std::uint16_t port) {
  if (!startOnPhone(name, {"avahi-publish", "-s", "Velmora", type, std::to_string(port)})) {
    return false;
  }
  return waitPhoneOutput(name, "Established under name") ||
         fail("avahi-publish did not establish: " + phoneOutput(name));
}

// The small page goes to standard output for comparison, while other paths such as /big.bin are
// discarded. The process deadline is 2 s longer than curl's limit: with seconds = 5 curl gives up
// at 5 and reports its own error before the 7 s cut-off.
ProcessResult WirelessWorld::curl(const std::string& path, int seconds) {
  ProcessOptions options;
  options.deadline = std::chrono::seconds(seconds + 2);
  return runProcess({"curl", "-sf", "-o", path == "/page.txt" ? "-" : "/dev/null", "--max-time",
                     std::to_string(seconds), "--socks5-hostname", "127.0.0.1:1082",
                     std::string("http://") + webServer + path},
                    options);
}

// Takes the text between "inet6 " (6 characters) and the next slash: "inet6 fe80::a/64 scope link"
// gives "fe80::a", with no interface suffix. Empty when the link has no such address.
std::string WirelessWorld::phoneLinkLocal(const std::string& link) {
  const auto r = onPhone({ip_, "-o", "-6", "addr", "show", "dev", link, "scope", "link"});
  const auto at = r.out.find("inet6 ");
  if (at == std::string::npos) return {};
  const auto start = at + 6;
  return r.out.substr(start, r.out.find('/', start) - start);
}

// The condition is read on the main queue about every 5 ms until it holds, so it may run many
// times and should not change the model.
bool WirelessWorld::waitModel(const std::function<bool(AppModel&)>& condition,
                              std::chrono::milliseconds timeout) {
  return testsupport::waitUntil([&] { return onMain([&](AppModel& m) { return condition(m); }); },
                                timeout, 5ms);
}

}  // namespace velmora::wirelesstest
