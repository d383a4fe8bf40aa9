/*
 * Turns the stored setting and the application model into a running watchdog. The factory first
 * resolves the interval, and without one it builds nothing; otherwise it fills the config, creates
 * the queue, starts the watchdog and wraps it in a handle that can only stop it. During rounds,
 * the gate and channel probe closures hop to the model's main queue, lock the weak model there and
 * pass their answer to the reply closure.
 */
#include "app/health/StallWatchdogWiring.h"

#include <cmath>
#include <cstdlib>

#include "app/connection/log/AppLog.h"
#include "app/health/NetSnapshot.h"

namespace velmora {

namespace {

constexpr double defaultInterval = 15.0;
constexpr double leastInterval = 5.0;

// Users edit defaults.json by hand: "30" counts as 30.
std::optional<double> numericText(const std::string& text) {
  const char* begin = text.c_str();
  while (*begin == ' ' || *begin == '\t') ++begin;
  // strtod reads blank text as 0 with nothing left over, so it is turned away here to keep "no
  // number" apart from a real 0.
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  while (*end == ' ' || *end == '\t') ++end;
  // The whole text has to be a number: " 30 " gives 30, while "30s" stops at the s and gives
  // nothing. "inf" and "nan" parse but are not finite.
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

class WatchdogHandle final : public StallWatchdogHandle {
 public:
  explicit WatchdogHandle(std::shared_ptr<StallWatchdog> watchdog)
      : watchdog_(std::move(watchdog)) {}
  void stop() override { watchdog_->stop(); }

 private:
  const std::shared_ptr<StallWatchdog> watchdog_;
};

}  // namespace

std::optional<double> stallWatchdogInterval(const UserDefaults& defaults) {
  // An absent key means the default, unlike a stored 0, which turns the watchdog off.
  if (!defaults.contains(stallWatchdogIntervalKey)) return defaultInterval;
  double value = 0;
  if (auto number = defaults.number(stallWatchdogIntervalKey)) {
    value = *number;
  } else if (auto text = defaults.string(stallWatchdogIntervalKey)) {
    value = numericText(*text).value_or(0);
  }
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends
  // here.
  if (!(value > 0)) return std::nullopt;
  // A stored 2 becomes 5, and 30 stays 30.
  return std::max(value, leastInterval);
}

std::string stallWatchdogGateContext(const AppModel& model) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string context = "transport=";
  context += rawValue(model.transportMode());
  context += " daemon up=";
  context += flag(model.daemon().isUp());
  context += " dns=";
  context += flag(model.daemon().dns());
  context += " flows=";
  context += std::to_string(model.activeConnections());
  return context;
}

StallWatchdog::Gate stallWatchdogGate(AppModel& model) {
  // Both captures are taken now, so calling the gate later touches no model state outside the main
  // queue. The model must already be owned by a shared_ptr, or the weak pointer is empty and each
  // answer is a refusal.
  return [weakModel = model.weak_from_this(),
          main = model.mainQueue()](std::function<void(bool, std::string)> reply) {
    main->async([weakModel, reply = std::move(reply)] {
      auto model = weakModel.lock();
      if (!model) {
        reply(false, "");
        return;
      }
      const bool allowed = model->sessionWantsUp() && model->transportReady() &&
                           model->daemon().isUp() && model->daemon().fullCapture();
      // The context goes along with a refusal too.
      reply(allowed, stallWatchdogGateContext(*model));
    });
  };
}

StallWatchdog::ChannelProbe stallWatchdogChannelProbe(AppModel& model) {
  return [weakModel = model.weak_from_this(), main = model.mainQueue()](
             double timeout, StallWatchdog::ChannelReply reply) {
    main->async([weakModel, timeout, reply = std::move(reply)] {
      auto model = weakModel.lock();
      if (!model || !model->muxForwarder()) {
        // No value means that no probe ran, which differs from an empty list of results.
        reply(std::nullopt);
        return;
      }
      model->muxForwarder()->probeChannels(
          timeout,
          [reply](std::vector<MuxChannelProbeResult> results) { reply(std::move(results)); });
    });
  };
}

std::function<std::shared_ptr<StallWatchdogHandle>(AppModel&)> makeStallWatchdogFactory(
    StallWatchdogWiring wiring) {
  return [wiring](AppModel& model) -> std::shared_ptr<StallWatchdogHandle> {
    // Holds its own copy of the sink, so it stays usable after the factory is gone.
    const auto log = [sink = wiring.log](const std::string& line) {
      if (sink) {
        sink(line);
      } else {
        appLog(line);
      }
    };
    const UserDefaults& defaults = wiring.defaults ? *wiring.defaults : UserDefaults::standard();
    const auto interval = stallWatchdogInterval(defaults);
    if (!interval) {
      log("[Watchdog] disabled (StallWatchdogInterval=0)");
      return nullptr;
    }
    StallWatchdog::Config config;
    // Read once: the watchdog keeps its config constant, so a later port change does not reach it.
    config.socksPort = model.proxyPort();
    config.interval = *interval;
    config.stallInterval = 3.0;
    config.heartbeatEvery = 300.0;
    config.host = CaptivePortalHost::current();
    config.path = captivePortalPath;
    config.onStallBegin =
        wiring.onStallBegin ? wiring.onStallBegin : [] { NetSnapshot::logAsync("stall"); };
    auto queue =
        SerialQueue::create(StallWatchdog::queueLabel, SerialQueue::Kind::pooled, wiring.clock);
    auto watchdog = StallWatchdog::create(
        std::move(config), std::move(queue),
        [log](const std::string& text) { log("[Watchdog] " + text); }, stallWatchdogGate(model),
        stallWatchdogChannelProbe(model), wiring.dependencies);
    watchdog->start();
    return std::make_shared<WatchdogHandle>(std::move(watchdog));
  };
}

}  // namespace velmora
