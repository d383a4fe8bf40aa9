#pragma once
// What the application model needs of the world around it, as seams: the daemon
// client, the leftover-settings clean-up, the two path monitors, the usbmuxd client,
// the log, the stall watchdog. The tray program wires the real pieces; tests wire
// recording fakes where a real piece cannot run.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/connection/daemon/DaemonTunnelController.h"
#include "app/mux/MuxForwarder.h"
#include "app/transport/USBMux.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/PathMonitor.h"
#include "platform/UserDefaults.h"
#include "platform/discovery/ServiceDiscovery.h"

namespace velmora {

class AppModel;

// The daemon client as the model uses it; main queue only.
class DaemonControl {
 public:
  virtual ~DaemonControl() = default;
  // Sends one capture request; returns at once (the outcome comes with the status).
  virtual void apply(bool enabled, std::int64_t socksPort, std::vector<std::string> scopedRoutes,
                     bool dns) = 0;
  // From the last status reply.
  virtual bool isUp() const = 0;
  virtual bool fullCapture() const = 0;
  virtual bool dns() const = 0;
  // The case name of the install status ("enabled").
  virtual std::string installStatusName() const = 0;
  // Sends capture off and waits at most 2 seconds for the reply.
  virtual void disableBeforeExit() = 0;
};

enum class PathMonitorKind { allInterfaces, wifiOnly };
// Creates a monitor, not yet started.
using PathMonitorFactory = std::function<std::shared_ptr<PathMonitor>(PathMonitorKind)>;

// A stall watchdog as the model holds it (built by the health checks).
class StallWatchdogHandle {
 public:
  virtual ~StallWatchdogHandle() = default;
  virtual void stop() = 0;
};

struct AppModelEnvironment {
  std::shared_ptr<MainQueue> mainQueue;   // required
  std::shared_ptr<DaemonControl> daemon;  // required
  std::shared_ptr<USBMux> usbmux;         // USBMux::shared() when null

  // Leftover-settings clean-up; an empty function does nothing.
  std::function<std::error_code()> removeShellHooks;
  std::function<bool()> disableSystemSOCKSProxy;
  std::function<void()> removeStateFile;

  // Creates the two path monitors; none run when empty.
  PathMonitorFactory makePathMonitor;

  // Builds and starts the connection's stall watchdog, or gives none (disabled).
  // Called by startStallWatchdog once a transport is forwarding; none when empty.
  std::function<std::shared_ptr<StallWatchdogHandle>(AppModel&)> makeStallWatchdog;

  // Browsing and advertising of the peer-to-peer transports; without it awdl and
  // awdlMux find and advertise nothing.
  std::shared_ptr<ServiceDiscovery> discovery;
  // The user's settings (hotspot token and ports, the peer-to-peer interface prefix);
  // UserDefaults::standard() when null.
  UserDefaults* defaults = nullptr;
  UserDefaults& userDefaults() const { return defaults ? *defaults : UserDefaults::standard(); }
  // This machine's addresses of interfaces that are up, as (name, numeric text) pairs,
  // for the hotspot pairing code; the system's list when empty.
  std::function<std::vector<std::pair<std::string, std::string>>()> interfaceAddresses;

  // Every mux forwarder the model creates gets these options.
  MuxForwarderOptions forwarderOptions;

  // Where the will-terminate notification is observed; the default center when null.
  NotificationCenter* notifications = nullptr;
  // The application log and its synchronous flush; appLog and LogFile::flush when empty.
  std::function<void(const std::string&)> log;
  std::function<void()> flushLog;

  // The real pieces: the shared daemon client (made by the entry point before the
  // model), the clean-up of the desktop's settings, the rtnetlink path monitors.
  static AppModelEnvironment standard(std::shared_ptr<MainQueue> mainQueue);
};

// The daemon client behind the model's seam.
std::shared_ptr<DaemonControl> makeDaemonControl(std::shared_ptr<DaemonTunnelController> client);

}  // namespace velmora
