#pragma once
// The stall watchdog of a connection, as the application model builds it: the
// configuration from the model and the "StallWatchdogInterval" setting, the gate that
// allows probing only while the connection and full capture are up, the channel probe
// through the model's mux forwarder, and the "[Watchdog] " log sink. The gate and the
// channel probe reach the model only on its main queue, holding it weakly.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/connection/AppModel.h"
#include "app/connection/AppModelEnvironment.h"
#include "app/health/StallWatchdog.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"

namespace velmora {

inline constexpr const char* stallWatchdogIntervalKey = "StallWatchdogInterval";

struct StallWatchdogWiring {
  // The settings store; UserDefaults::standard() when null.
  UserDefaults* defaults = nullptr;
  // Receives each finished line; appLog when empty.
  std::function<void(const std::string&)> log;
  // The watchdog queue's clock (tests); the steady clock when null.
  std::shared_ptr<Clock> clock;
  // Probes and notification centre (tests); the real ones where empty.
  StallWatchdogDependencies dependencies;
  // Runs when a stall opens; a network snapshot with the reason "stall" when empty.
  std::function<void()> onStallBegin;
};

// What "StallWatchdogInterval" asks for: nothing stored gives 15 s; a number or a
// numeric text above 0 gives at least 5 s; anything else (0, negative, other text or
// types) reads as 0 and gives nothing: no watchdog.
std::optional<double> stallWatchdogInterval(const UserDefaults& defaults);

// "transport=usbMux daemon up=true dns=true flows=3".
std::string stallWatchdogGateContext(const AppModel& model);

// Asks the model on its main queue, holding it weakly: allowed while the session wants
// the connection up, the transport is ready and the daemon reports full capture; the
// reply comes on the main queue (false with no context once the model is gone).
StallWatchdog::Gate stallWatchdogGate(AppModel& model);
// The model's mux forwarder's channel probe, or no results at once without one.
StallWatchdog::ChannelProbe stallWatchdogChannelProbe(AppModel& model);

// The model's makeStallWatchdog: builds, starts and hands over the watchdog, or logs
// "[Watchdog] disabled (StallWatchdogInterval=0)" and gives none.
std::function<std::shared_ptr<StallWatchdogHandle>(AppModel&)> makeStallWatchdogFactory(
    StallWatchdogWiring wiring = {});

}  // namespace velmora
