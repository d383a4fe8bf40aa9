// The path monitors: the decision from a table of kernel snapshots, and the
// monitors against a real kernel in a private network namespace (veth and
// TUN devices), with a fake sysfs tree and a scripted NetworkManager for Wi-Fi.
#include "platform/PathMonitor.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/NetworkManagerMetered.h"
#include "platform/PathEvaluation.h"
#include "platform/UniqueFd.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/VethPair.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Reason = MonitoredPath::UnsatisfiedReason;

// Both bits are needed for a link to count as usable: IFF_UP is the administrative switch,
// IFF_RUNNING reports carrier. The cases give IFF_UP alone, or 0, to stand for a link that is
// down.
constexpr unsigned upFlags = IFF_UP | IFF_RUNNING;

RouteSnapshot::Address v4(int index, uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix = 24) {
  RouteSnapshot::Address address;
  address.index = index;
  address.family = AF_INET;
  address.bytes = {a, b, c, d};
  address.prefixLength = prefix;
  return address;
}

// With the fixed second byte 0x80, a first byte of 0xfe gives an fe80 link-local address and 0x20
// one in the global range. The scope is passed separately, so a caller has to keep it in agreement
// with the byte.
RouteSnapshot::Address v6(int index, uint8_t first, int scope) {
  RouteSnapshot::Address address;
  address.index = index;
  address.family = AF_INET6;
  address.bytes = {first, 0x80};
  address.prefixLength = 64;
  address.scope = scope;
  return address;
}

RouteSnapshot::Route route(int destinationLength, std::vector<int> interfaces,
                           uint32_t priority = 0, uint32_t table = RT_TABLE_MAIN,
                           int type = RTN_UNICAST) {
  RouteSnapshot::Route r;
  r.family = AF_INET;
  r.destinationLength = destinationLength;
  r.table = table;
  r.type = type;
  r.priority = priority;
  r.interfaces = std::move(interfaces);
  return r;
}

// Loopback is up and has an address here, so each case also shows that loopback never counts as an
// interface. It takes index 1; the links added by the cases start at 2.
RouteSnapshot base() {
  RouteSnapshot s;
  s.links = {{1, "lo", IFF_LOOPBACK | upFlags}};
  s.addresses = {v4(1, 127, 0, 0, 1, 8)};
  return s;
}

// Tests compare the whole value, so this also pins down the cost flag and the interface name, not
// just the status.
MonitoredPath satisfiedBy(const std::string& name, bool expensive = false) {
  return {MonitoredPath::Status::satisfied, Reason::none, expensive, name};
}
// The empty name and the false flag are part of the expectation: an unsatisfied path may neither
// name the interface that failed nor be called expensive.
MonitoredPath unsatisfied(Reason reason) {
  return {MonitoredPath::Status::unsatisfied, reason, false, ""};
}

// The reasons are ranked by how far the snapshot gets: no interface besides loopback and the
// capture tunnel, then none of them up with carrier, then no usable default route over one that
// is. Each case adds its links and routes to a fresh base().
TEST(PathEvaluation, AllInterfacesNeedsADefaultRouteOverAnInterfaceOfItsOwn) {
  const struct {
    const char* name;
    std::function<void(RouteSnapshot&)> setUp;
    MonitoredPath expected;
  } cases[] = {
      {"loopback only", [](RouteSnapshot&) {}, unsatisfied(Reason::noInterface)},
      {"loopback's own default does not count",
       [](RouteSnapshot& s) { s.routes.push_back(route(0, {1})); },
       unsatisfied(Reason::noInterface)},
      {"interface down",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", IFF_UP});  // no carrier
         // The default route is present, yet the link's state decides the reason: interfaceDown is
         // reported ahead of anything about routes.
         s.routes.push_back(route(0, {2}));
       },
       unsatisfied(Reason::interfaceDown)},
      {"up without a default route",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         // A /24 route reaches only its own subnet; just length 0 counts as a default.
         s.routes.push_back(route(24, {2}));
       },
       unsatisfied(Reason::noDefaultRoute)},
      {"default route",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         s.routes.push_back(route(0, {2}));
       },
       satisfiedBy("eth0")},
      {"default route over the interface that is down",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", 0});
         // This second link is up, so the reason moves from interfaceDown to noDefaultRoute,
         // although the only default route hangs on the link that is down.
         s.links.push_back({3, "wlan0", upFlags});
         s.routes.push_back(route(0, {2}));
       },
       unsatisfied(Reason::noDefaultRoute)},
      {"default only in another table",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         // The route is a good default in every respect but its table, 100 instead of the main
         // one.
         s.routes.push_back(route(0, {2}, 0, 100));
       },
       unsatisfied(Reason::noDefaultRoute)},
      {"blackhole default",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         // The destination length is 0 and the table is right, but the type is not unicast and
         // there is no interface to leave by.
         s.routes.push_back(route(0, {}, 0, RT_TABLE_MAIN, RTN_BLACKHOLE));
       },
       unsatisfied(Reason::noDefaultRoute)},
      {"the capture tunnel's halves and even a default over it",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         // This tunnel has no address in the snapshot, so its name alone must be enough to set it
         // aside.
         s.links.push_back({5, "utun3", upFlags | IFF_POINTOPOINT});
         s.routes.push_back(route(1, {5}));
         s.routes.push_back(route(1, {5}));
         // A real default over the tunnel must not count either; otherwise the capture would take
         // its own tunnel for the network beneath it.
         s.routes.push_back(route(0, {5}));
       },
       unsatisfied(Reason::noDefaultRoute)},
      {"a tunnel known by its address",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         s.links.push_back({6, "tun9", upFlags});
         // The name tun9 says nothing, so this address is what marks the tunnel. The tun0 case
         // further down has the same kind of name without the address, and there the interface is
         // a path.
         s.addresses.push_back(v4(6, 10, 255, 0, 1, 32));
         s.routes.push_back(route(0, {6}));
       },
       unsatisfied(Reason::noDefaultRoute)},
      {"only the tunnel exists",
       [](RouteSnapshot& s) {
         // An interface that is set aside is treated as absent, not as down, so the answer is the
         // same as with loopback only.
         s.links.push_back({5, "utun0", upFlags});
       },
       unsatisfied(Reason::noInterface)},
      {"another VPN's tunnel is a path",
       [](RouteSnapshot& s) {
         s.links.push_back({7, "tun0", upFlags});
         s.routes.push_back(route(0, {7}));
       },
       satisfiedBy("tun0")},
      {"lowest metric wins",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         s.links.push_back({3, "wlan0", upFlags});
         // The worse metric is listed first, so picking the first default route found would give
         // eth0 and fail the case.
         s.routes.push_back(route(0, {2}, 600));
         s.routes.push_back(route(0, {3}, 100));
       },
       satisfiedBy("wlan0")},
      {"multipath default",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", 0});
         s.links.push_back({3, "eth1", upFlags});
         // One next hop that is up is enough. The hop over eth0 is down and has to be skipped, not
         // taken as the verdict on the whole route.
         s.routes.push_back(route(0, {2, 3}));
       },
       satisfiedBy("eth1")},
  };
  for (const auto& c : cases) {
    RouteSnapshot s = base();
    c.setUp(s);
    // The case name goes into the message because all cases share this one line.
    EXPECT_EQ(evaluateAllInterfacesPath(s), c.expected) << c.name;
  }
}

// No case has a route: Wi-Fi is judged by link state and address alone. The reasons rank as no
// wireless interface, none up with carrier, no usable address. The cost comes from
// NetworkManager's verdict, or from the address when there is none.
TEST(PathEvaluation, WiFiNeedsAWirelessInterfaceUpWithAnAddress) {
  // The evaluation is handed this test for wireless interfaces as a function, so the cases can
  // decide by name and need no sysfs.
  const std::function<bool(const std::string&)> wireless = [](const std::string& name) {
    return name.starts_with("wl");
  };
  const struct {
    const char* name;
    std::function<void(RouteSnapshot&)> setUp;
    // An empty optional means NetworkManager has no verdict, which is different from false: only
    // the empty one lets the address decide.
    std::optional<bool> networkManager;
    MonitoredPath expected;
  } cases[] = {
      {"wired only",
       [](RouteSnapshot& s) {
         s.links.push_back({2, "eth0", upFlags});
         s.addresses.push_back(v4(2, 192, 168, 1, 2));
       },
       std::nullopt, unsatisfied(Reason::noInterface)},
      {"Wi-Fi switched off",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", 0});
       },
       std::nullopt, unsatisfied(Reason::interfaceDown)},
      {"up but not associated (no carrier)",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", IFF_UP});
         // The address is left in place without carrier to show that the link state is checked
         // before the address.
         s.addresses.push_back(v4(3, 192, 168, 1, 2));
       },
       std::nullopt, unsatisfied(Reason::interfaceDown)},
      {"associated, link-local address only",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         // A link-local address appears without any network having assigned one, so it does not
         // prove a usable connection.
         s.addresses.push_back(v6(3, 0xfe, RT_SCOPE_LINK));
       },
       std::nullopt, unsatisfied(Reason::noAddress)},
      {"ordinary network",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         s.addresses.push_back(v4(3, 192, 168, 1, 2));
       },
       std::nullopt, satisfiedBy("wlan0")},
      {"global IPv6 only",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         // A global IPv6 address is enough; IPv4 is not required.
         s.addresses.push_back(v6(3, 0x20, RT_SCOPE_UNIVERSE));
       },
       std::nullopt, satisfiedBy("wlan0")},
      {"phone hotspot by its address plan",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         s.addresses.push_back(v4(3, 172, 20, 10, 3, 28));
       },
       std::nullopt, satisfiedBy("wlan0", true)},
      {"just outside the hotspot's /28",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         s.addresses.push_back(v4(3, 172, 20, 10, 17, 28));
       },
       std::nullopt, satisfiedBy("wlan0")},
      {"NetworkManager says metered",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         // Nothing in this address suggests a hotspot, so the expensive flag can come only from
         // the verdict.
         s.addresses.push_back(v4(3, 192, 168, 1, 2));
       },
       true, satisfiedBy("wlan0", true)},
      {"NetworkManager's verdict beats the address plan",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         // The address alone would make the path expensive; the false verdict has to override it,
         // not merely be combined with it.
         s.addresses.push_back(v4(3, 172, 20, 10, 3, 28));
       },
       false, satisfiedBy("wlan0")},
      {"the first wireless interface with an address",
       [](RouteSnapshot& s) {
         s.links.push_back({3, "wlan0", upFlags});
         s.links.push_back({4, "wlan1", upFlags});
         // Only wlan1 has an address. The search must go on past wlan0 instead of stopping there
         // with noAddress, and the cost is judged by wlan1's own address.
         s.addresses.push_back(v4(4, 172, 20, 10, 3, 28));
       },
       std::nullopt, satisfiedBy("wlan1", true)},
  };
  for (const auto& c : cases) {
    RouteSnapshot s = base();
    c.setUp(s);
    std::vector<std::string> asked;
    // Records each name it is asked about, so the loop can check the questions as well as the
    // answer.
    const auto metered = [&](const std::string& name) {
      asked.push_back(name);
      return c.networkManager;
    };
    const auto path = evaluateWiFiPath(s, wireless, metered);
    EXPECT_EQ(path, c.expected) << c.name;
    // NetworkManager is asked about the satisfying interface only.
    EXPECT_EQ(asked, path.satisfied() ? std::vector<std::string>{path.interfaceName}
                                      : std::vector<std::string>{})
        << c.name;
  }
}

// The values 1 and 3 read as metered, 2 and 4 as not metered, and everything else as no verdict.
// The 41 checks that the whole number is read: its first digit alone would pass for 4. An empty
// output, a missing number and an error text must give no verdict either, rather than false.
TEST(PathEvaluation, ReadsNetworkManagersMeteredAnswer) {
  const struct {
    const char* output;
    std::optional<bool> metered;
  } cases[] = {
      {"(<uint32 1>,)\n", true},
      {"(<uint32 3>,)\n", true},
      {"(<uint32 2>,)\n", false},
      {"(<uint32 4>,)\n", false},
      {"(<uint32 0>,)\n", std::nullopt},
      {"(<uint32 41>,)\n", std::nullopt},
      {"", std::nullopt},
      {"(<uint32 >,)", std::nullopt},
      {"Error: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseNetworkManagerMetered(c.output), c.metered) << c.output;
  }
}

// A shell script takes the place of gdbus, answers from files and logs its arguments. That makes
// both the parsed result and the exact sequence of calls checkable without a system bus.
TEST(NetworkManagerMetered, AsksForTheDeviceAndThenItsMeteredProperty) {
  const struct {
    const char* name;
    std::string device;
    // Exit status of the device lookup only; a failure there must end the exchange with no
    // verdict.
    int deviceExit;
    std::string metered;
    std::optional<bool> expected;
    // The second call may follow only a device path that ends in a number. With a failed lookup, a
    // path containing "..", or an empty number the count stays at 1, even where a metered answer
    // lies ready.
    size_t calls;
  } cases[] = {
      {"metered", "(objectpath '/org/freedesktop/NetworkManager/Devices/3',)\n", 0,
       "(<uint32 1>,)\n", true, 2},
      {"guessed not metered", "(objectpath '/org/freedesktop/NetworkManager/Devices/12',)\n", 0,
       "(<uint32 4>,)\n", false, 2},
      {"NetworkManager does not run", "", 1, "", std::nullopt, 1},
      {"a device path of another form",
       "(objectpath '/org/freedesktop/NetworkManager/Devices/../../Settings',)\n", 0,
       "(<uint32 1>,)\n", std::nullopt, 1},
      {"an empty device number", "(objectpath '/org/freedesktop/NetworkManager/Devices/',)\n", 0,
       "(<uint32 1>,)\n", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const auto write = [&](const std::string& name, const std::string& text) {
      std::ofstream(dir.file(name)) << text;
    };
    write("device", c.device);
    write("metered", c.metered);
    // The script finds its files beside itself through $0, so it works from any directory. Each
    // run appends its arguments as one line to "calls", then the method name in them selects which
    // file is printed.
    write("gdbus",
          "#!/bin/sh\n"
          "here=$(dirname \"$0\")\n"
          "echo \"$*\" >> \"$here/calls\"\n"
          "case \"$*\" in\n"
          "  *GetDeviceByIpIface*) cat \"$here/device\"; exit " +
              std::to_string(c.deviceExit) +
              " ;;\n"
              "  *Properties.Get*) cat \"$here/metered\" ;;\n"
              "esac\n");
    // A file written through a stream is not executable, and the script could not be started
    // without this.
    std::filesystem::permissions(dir.file("gdbus"), std::filesystem::perms::owner_all);
    EXPECT_EQ(askNetworkManager("wlan0", dir.file("gdbus")), c.expected);
    std::ifstream in(dir.file("calls"));
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // Has to stop the test on a mismatch, since calls[0] is read next.
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_EQ(calls[0],
              "call --system --dest org.freedesktop.NetworkManager --object-path "
              "/org/freedesktop/NetworkManager --method "
              "org.freedesktop.NetworkManager.GetDeviceByIpIface wlan0");
    if (calls.size() > 1) {
      const auto open = c.device.find('\'');
      // Cuts out the text between the two single quotes, for example
      // /org/freedesktop/NetworkManager/Devices/3. The second call must be addressed to exactly
      // that object.
      const std::string path = c.device.substr(open + 1, c.device.find('\'', open + 1) - open - 1);
      EXPECT_EQ(calls[1], "call --system --dest org.freedesktop.NetworkManager --object-path " +
                              path +
                              " --method org.freedesktop.DBus.Properties.Get "
                              "org.freedesktop.NetworkManager.Device Metered");
    }
  }
}

// Collects a monitor's updates and waits for the one that proves a state.
class Updates {
 public:
  // The handler keeps a plain pointer to this object, which therefore has to outlive the
  // deliveries. The queue check is and-ed into the flag, so one update off the queue leaves it
  // false for good.
  PathMonitor::UpdateHandler handler(std::shared_ptr<MainQueue> queue) {
    return [this, queue](const MonitoredPath& path) {
      std::lock_guard lock(mutex_);
      onQueue_ = onQueue_ && queue->isCurrent();
      paths_.push_back(path);
      changed_.notify_all();
    };
  }

  // The first update from here on that `matches`; later waits start after it.
  std::optional<MonitoredPath> waitFor(const std::function<bool(const MonitoredPath&)>& matches) {
    std::unique_lock lock(mutex_);
    std::optional<MonitoredPath> found;
    // The predicate runs under the lock and resumes at next_, so each update is examined once
    // across all wakeups and waits. The loop still advances after a hit, which puts next_ behind
    // the match. After 15 seconds without one the result is empty.
    changed_.wait_for(lock, 15s, [&] {
      for (; next_ < paths_.size() && !found; ++next_) {
        if (matches(paths_[next_])) found = paths_[next_];
      }
      return found.has_value();
    });
    return found;
  }
  // Takes the next unread update, which is the first one only when called before any other wait.
  // On a timeout it records a failure and returns a default path, so the caller's comparison still
  // has a value.
  MonitoredPath first() {
    const auto path = waitFor([](const MonitoredPath&) { return true; });
    EXPECT_TRUE(path) << "no first update";
    return path.value_or(MonitoredPath{});
  }
  // Lists all updates so far, including those already passed by a wait, so a failed expectation
  // shows the whole sequence.
  std::string seen() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& p : paths_) {
      text += std::string(toString(p.status)) + "/" + toString(p.unsatisfiedReason) + "/" +
              p.interfaceName + (p.isExpensive ? "/expensive" : "") + " ";
    }
    return text;
  }
  bool allOnQueue() {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }

 private:
  // Guards the fields below: the handler writes them from the queue while the test thread reads
  // and waits.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<MonitoredPath> paths_;
  size_t next_ = 0;
  bool onQueue_ = true;
};

// Members are destroyed in reverse order, so the monitor's reference goes before the updates that
// its handler writes to.
class PathMonitorInNamespace : public testing::Test {
 protected:
  std::shared_ptr<MainQueue> queue;
  Updates updates;
  std::shared_ptr<PathMonitor> monitor;

  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    // The queue is created after entering the namespaces because a new thread inherits those of
    // the thread that starts it.
    queue = makeSerialMainQueue(SerialQueue::create("test.main"));
  }
  void TearDown() override {
    // There is no monitor if the test was skipped early or holds one of its own.
    if (monitor) monitor->cancel();
  }
  void start(std::shared_ptr<PathMonitor> m) {
    // Stored before it is started, so TearDown cancels it even if the test stops at a failed
    // assertion.
    monitor = std::move(m);
    monitor->start(queue, updates.handler(queue));
  }
  static auto satisfiedOver(const std::string& name) {
    return [name](const MonitoredPath& p) { return p.satisfied() && p.interfaceName == name; };
  }
  static auto unsatisfiedFor(Reason reason) {
    return [reason](const MonitoredPath& p) {
      return !p.satisfied() && p.unsatisfiedReason == reason;
    };
  }
};

struct WireWorld {
  const char* name;
  // The tunnel as the capture daemon makes it is there before the monitor starts: its
  // routes must not count, and the monitor must still see the wire come and go.
  bool captureTunnel;
};

// GoogleTest finds this by name and prints the case's name instead of the raw bytes of the struct.
void PrintTo(const WireWorld& w, std::ostream* os) {
  *os << w.name;
}

class PathMonitorOverAWire : public PathMonitorInNamespace,
                             public ::testing::WithParamInterface<WireWorld> {};

// Walks one interface through absent, plugged in, routed, unrouted, routed again and down. Each
// wait starts behind the update matched before, so an earlier state of the same kind cannot
// satisfy a later step. Both worlds expect the same sequence.
TEST_P(PathMonitorOverAWire, FollowsTheDefaultRouteOfARealInterface) {
  // Declared outside the block so the descriptor stays open to the end: the kernel removes a
  // non-persistent TUN device once its descriptor is closed.
  UniqueFd tun;
  if (GetParam().captureTunnel) {
    // Attached (so it has carrier), its addresses, and the two halves of the IPv4 space.
    tun = UniqueFd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun) GTEST_SKIP() << "no /dev/net/tun: " << std::strerror(errno);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    // The request starts zeroed and one byte fewer than its size is copied, so the name stays
    // terminated.
    std::strncpy(request.ifr_name, "utun4", IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun.get(), TUNSETIFF, &request), 0) << std::strerror(errno);
    const testsupport::NetInterface utun("utun4");
    ASSERT_TRUE(utun.addAddress("10.255.0.1", "10.255.0.2"));
    ASSERT_TRUE(utun.up());
    // The two /1 routes together cover all of IPv4 and win over a /0 default by their longer
    // prefix, without replacing it.
    ASSERT_TRUE(utun.addRoute("0.0.0.0/1"));
    ASSERT_TRUE(utun.addRoute("128.0.0.0/1"));
    std::string link;
    ASSERT_TRUE(
        testsupport::run({testsupport::ipTool(), "-o", "link", "show", "dev", "utun4"}, &link));
    // Carrier has to be proven here. Without it the monitor could pass over the tunnel merely for
    // being down, and the test would not show that it is recognised.
    ASSERT_NE(link.find("LOWER_UP"), std::string::npos) << link;
  }

  start(PathMonitor::allInterfaces());
  EXPECT_EQ(updates.first(), unsatisfied(Reason::noInterface));

  const testsupport::VethPair wire("eth5", "eth5p");
  ASSERT_TRUE(wire.plugIn("192.0.2.10/24"));
  EXPECT_TRUE(updates.waitFor(unsatisfiedFor(Reason::noDefaultRoute))) << updates.seen();

  ASSERT_TRUE(wire.end.addRoute("default", "192.0.2.1"));
  EXPECT_TRUE(updates.waitFor(satisfiedOver("eth5"))) << updates.seen();

  // Only the route goes while the link stays up, so the monitor has to react to route changes as
  // well as link changes.
  ASSERT_TRUE(wire.end.deleteRoute("default", "192.0.2.1"));
  EXPECT_TRUE(updates.waitFor(unsatisfiedFor(Reason::noDefaultRoute))) << updates.seen();

  // The route is restored so that taking the link down is a change from satisfied. The wait below
  // accepts any reason, because link and route changes may show up one after the other.
  ASSERT_TRUE(wire.end.addRoute("default", "192.0.2.1"));
  EXPECT_TRUE(updates.waitFor(satisfiedOver("eth5"))) << updates.seen();
  ASSERT_TRUE(wire.end.down());
  EXPECT_TRUE(updates.waitFor([](const MonitoredPath& p) { return !p.satisfied(); }))
      << updates.seen();
  EXPECT_TRUE(updates.allOnQueue());
}

// The names become part of the test names, where GoogleTest allows no spaces.
INSTANTIATE_TEST_SUITE_P(Worlds, PathMonitorOverAWire,
                         ::testing::Values(WireWorld{"Alone", false},
                                           WireWorld{"BesideTheCaptureTunnel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PathMonitorInNamespace, WiFiFollowsTheWirelessInterfaceAndItsMeteredState) {
  testsupport::TempDir sysfs;
  // A phy80211 or a wireless entry is what marks an interface as Wi-Fi in this tree; eth7 gets
  // neither. The wlt0 directory must match the name of the veth device created below.
  std::filesystem::create_directories(sysfs.path() + "/wlt0/phy80211");
  std::filesystem::create_directories(sysfs.path() + "/wlt1/wireless");
  std::filesystem::create_directories(sysfs.path() + "/eth7");
  // The verdicts are changed by the test while the monitor may be asking for them from another
  // thread.
  std::mutex scriptMutex;
  std::map<std::string, std::optional<bool>> networkManager;
  WiFiEnvironment environment;
  environment.sysfsNetRoot = sysfs.path();
  environment.networkManagerMetered = [&](const std::string& name) -> std::optional<bool> {
    std::lock_guard lock(scriptMutex);
    // A name without an entry gets an empty optional from the map, that is, no verdict.
    return networkManager[name];
  };
  const auto script = [&](const std::string& name, std::optional<bool> verdict) {
    std::lock_guard lock(scriptMutex);
    networkManager[name] = verdict;
  };

  // A wired network with a default route is no Wi-Fi.
  const testsupport::VethPair wired("eth7", "eth7p");
  ASSERT_TRUE(wired.plugIn("192.0.2.7/24"));
  ASSERT_TRUE(wired.end.addRoute("default", "192.0.2.1"));
  // Up without its peer: no carrier, as a Wi-Fi interface before it associates.
  const testsupport::VethPair wifi("wlt0", "wlt0p");
  const testsupport::NetInterface& wlt0 = wifi.end;
  ASSERT_TRUE(wifi.add());
  // Only this end is brought up. The result is IFF_UP without IFF_RUNNING, hence interfaceDown
  // although the interface is switched on.
  ASSERT_TRUE(wlt0.up());

  start(PathMonitor::wifi(environment));
  EXPECT_EQ(updates.first(), unsatisfied(Reason::interfaceDown));

  // Bringing up the other end gives wlt0 its carrier. Any link-local IPv6 address the kernel then
  // adds by itself must not count, so the reason becomes noAddress.
  ASSERT_TRUE(wifi.peer.up());
  EXPECT_TRUE(updates.waitFor(unsatisfiedFor(Reason::noAddress))) << updates.seen();

  ASSERT_TRUE(wlt0.addAddress("192.168.50.2/24"));
  // The wait looks only at status and name; the comparison with satisfiedBy then also requires
  // that the path is not expensive.
  EXPECT_EQ(updates.waitFor(satisfiedOver("wlt0")), satisfiedBy("wlt0")) << updates.seen();

  // Joining a phone's hotspot where NetworkManager has no verdict.
  ASSERT_TRUE(wlt0.flushAddresses());
  ASSERT_TRUE(wlt0.addAddress("172.20.10.3/28"));
  EXPECT_TRUE(updates.waitFor([](const MonitoredPath& p) { return p.isExpensive; }))
      << updates.seen();

  // NetworkManager's verdict decides where it has one.
  script("wlt0", false);
  // The new address is still in the hotspot's /28, so only the verdict can make the path cheap.
  // The script itself causes no kernel event; the added address does, which is why the verdict is
  // set first.
  ASSERT_TRUE(wlt0.addAddress("172.20.10.4/28"));
  EXPECT_TRUE(updates.waitFor([](const MonitoredPath& p) { return !p.isExpensive; }))
      << updates.seen();
  script("wlt0", true);
  ASSERT_TRUE(wlt0.flushAddresses());
  // The opposite check: this address lies outside the hotspot's range, so the cost can come only
  // from the verdict.
  ASSERT_TRUE(wlt0.addAddress("192.168.60.2/24"));
  EXPECT_EQ(updates.waitFor([](const MonitoredPath& p) { return p.isExpensive; }),
            satisfiedBy("wlt0", true))
      << updates.seen();

  ASSERT_TRUE(wlt0.down());
  EXPECT_TRUE(updates.waitFor(unsatisfiedFor(Reason::interfaceDown))) << updates.seen();
  EXPECT_TRUE(updates.allOnQueue());
}

TEST_F(PathMonitorInNamespace, AHandlerMayCancelItsOwnMonitor) {
  std::promise<void> cancelled;
  auto own = PathMonitor::allInterfaces();
  // A shared pointer in the handler would make the monitor own itself through its handler, so a
  // weak one is captured. The cancel comes before set_value because a promise can be fulfilled
  // only once: a further update would throw.
  own->start(queue, [&cancelled, weak = std::weak_ptr<PathMonitor>(own)](const MonitoredPath&) {
    // Neither waits for the running handler nor joins from the wrong thread.
    if (auto self = weak.lock()) self->cancel();
    cancelled.set_value();
  });
  // A cancel that blocked on its own handler would show up here as a timeout instead of hanging
  // the test.
  ASSERT_EQ(cancelled.get_future().wait_for(15s), std::future_status::ready);
  own.reset();
}

}  // namespace
}  // namespace velmora
