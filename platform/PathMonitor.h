#pragma once
// Path monitors: whether the machine has a usable network of its own, and whether
// it is on Wi-Fi (and on a metered one, as a phone's hotspot is). Both read the
// kernel's links, addresses and routes over rtnetlink, take a fresh dump after
// each burst of change events, and report a path whenever its value changes.
//
// Each monitor watches on a thread of its own ("velmora.pathmon"), which also
// runs the NetworkManager query; updates hop to the queue given to start().
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/MainQueue.h"

namespace velmora {

// One path as a monitor sees it.
struct MonitoredPath {
  enum class Status { satisfied, unsatisfied };
  // Why a path is unsatisfied; `none` while it is satisfied.
  enum class UnsatisfiedReason {
    none,
    noInterface,     // no interface of the monitored kind exists
    interfaceDown,   // such interfaces exist, none is up
    noAddress,       // up, but without an address (Wi-Fi)
    noDefaultRoute,  // up, but no default route leaves over it
    monitorFailed,   // the kernel could not be asked
  };

  Status status = Status::unsatisfied;
  UnsatisfiedReason unsatisfiedReason = UnsatisfiedReason::noInterface;
  bool isExpensive = false;   // metered (a phone's hotspot); Wi-Fi monitor only
  std::string interfaceName;  // the interface that satisfies the path; empty otherwise

  bool satisfied() const { return status == Status::satisfied; }
  friend bool operator==(const MonitoredPath&, const MonitoredPath&) = default;
};

// Case names, as log lines print them: "satisfied", "noDefaultRoute".
const char* toString(MonitoredPath::Status status);
const char* toString(MonitoredPath::UnsatisfiedReason reason);

// What a Wi-Fi monitor asks about the world besides the kernel; tests replace it.
struct WiFiEnvironment {
  // The sysfs folder of network interfaces; an interface is wireless when its
  // folder holds "wireless" or "phy80211".
  std::string sysfsNetRoot = "/sys/class/net";
  // NetworkManager's verdict on an interface: true metered, false not metered,
  // none when NetworkManager does not run or has no verdict (the address plan
  // of a phone's hotspot, 172.20.10.0/28, then decides). Empty: ask nmcli.
  std::function<std::optional<bool>(const std::string& interfaceName)> networkManagerMetered;
};

class PathMonitor {
 public:
  using UpdateHandler = std::function<void(const MonitoredPath& path)>;

  // Satisfied when a default route leaves over an interface that is up and
  // running, not loopback and not the capture daemon's tunnel (whose 0/1 and
  // 128/1 routes never count).
  static std::shared_ptr<PathMonitor> allInterfaces();
  // Satisfied when a wireless interface is up with an address.
  static std::shared_ptr<PathMonitor> wifi(WiFiEnvironment environment = {});

  virtual ~PathMonitor() = default;

  // Starts watching. `handler` runs on `queue`: once with the first path, then
  // each time the path changes. Call once.
  virtual void start(std::shared_ptr<MainQueue> queue, UpdateHandler handler) = 0;
  // Stops watching; no handler starts after cancel() returns. From any thread.
  virtual void cancel() = 0;
};

}  // namespace velmora
