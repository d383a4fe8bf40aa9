#pragma once
// The wireless transports end to end, as root: this test's private namespaces play
// the computer and a second network and mount namespace (with its own /run) plays
// the phone, joined by veth pairs whose two ends carry the same name in each
// namespace. With discovery each side runs its own dbus-daemon and avahi-daemon.
// The phone runs the test peer and a web server on 203.0.113.10 that only the
// phone reaches. The model's daemon client records the capture requests; the
// proxy on 127.0.0.1:1082 is reached with curl --socks5-hostname. Create it first
// thing in a test: it enters the namespaces.
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/connection/AppModel.h"
#include "platform/Process.h"
#include "tests/connection/ConnectionWorld.h"

namespace velmora::wirelesstest {

using modeltest::SteadyTime;
using modeltest::TimedJournal;

class WirelessWorld {
 public:
  static constexpr const char* webServer = "203.0.113.10";
  static constexpr const char* page = "velmora wireless page\n";

  struct Link {
    std::string name;             // the same on both sides
    std::string computerAddress;  // with prefix length; empty: IPv6 link-local only
    std::string phoneAddress;
  };
  struct Options {
    std::vector<Link> links;
    bool discovery = false;
    // Bytes of the large file the web server also serves (/big.bin); 0 for none.
    std::uint64_t bigFileBytes = 0;
  };

  explicit WirelessWorld(Options options);
  ~WirelessWorld();

  // Empty when everything is up; otherwise why not (a skip reason when it starts with "skip:").
  const std::string& failure() const { return failure_; }

  // Runs argv in the phone's namespaces until it ends.
  ProcessResult onPhone(const std::vector<std::string>& argv,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Starts a long-running program on the phone under `name` (replacing one of that name).
  bool startOnPhone(const std::string& name, const std::vector<std::string>& argv);
  void stopOnPhone(const std::string& name, int signal = SIGTERM);
  std::string phoneOutput(const std::string& name) const;
  // Waits until the named program's output holds `text`.
  bool waitPhoneOutput(const std::string& name, const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // Publishes an instance "Velmora" of `type` at `port` with avahi-publish, as `name`.
  bool publish(const std::string& name, const std::string& type, std::uint16_t port);

  // Starts each side's dbus-daemon and avahi-daemon (done at construction with
  // Options::discovery).
  bool startDiscovery();
  // Ends this side's avahi-daemon, and starts it again.
  void stopComputerAvahi();
  bool startComputerAvahi();

  ProcessResult curl(const std::string& path, int seconds);
  // The phone-side address of the link `name` as avahi or the kernel knows it.
  std::string phoneLinkLocal(const std::string& link);

  template <class F>
  auto onMain(F fn) {
    return main->sync([&] { return fn(*model); });
  }
  bool waitModel(const std::function<bool(AppModel&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::shared_ptr<SerialQueue> main;
  std::shared_ptr<MainQueue> mainQueue;
  TimedJournal journal;
  std::unique_ptr<UserDefaults> defaults;
  std::shared_ptr<AppModel> model;

 private:
  bool fail(std::string why);
  bool setUpPhone();
  bool addLink(const Link& link);
  bool startWebServer(std::uint64_t bigFileBytes);
  std::vector<std::string> inPhone(std::vector<std::string> argv) const;

  Options options_;
  std::string ip_;
  std::string failure_;
  std::optional<ChildProcess> holder_;
  bool startAvahi(bool phone);
  std::vector<ChildProcess> services_;
  std::optional<ChildProcess> computerAvahi_;
  std::map<std::string, ChildProcess> phonePrograms_;
};

}  // namespace velmora::wirelesstest
