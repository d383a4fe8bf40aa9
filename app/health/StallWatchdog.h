#pragma once
// StallWatchdog: while a connection is wanted up, probes the traffic path in rounds
// and logs which segment fails. A round runs the cheap checks first (the capture probe
// and, when the phone answers it, the channel probe); only when those are not healthy
// does it run the SOCKS probe, the DNS proxy probe and the channel probe again, and
// names the failure with a StallVerdict. A failing round opens a stall, during which
// rounds come every stallInterval; the first healthy round closes it. A failed or
// hanging stream open (VelmoraFlowOpenFailed) starts a round at once.
//
// Owner: connection control, one per connection; it holds the lasting reference.
// Queue: the one given at creation ("com.velmora.stallwatchdog"); all state lives
// there, start() and stop() hop onto it. The probes, the gate and the channel probe
// are closures, so tests script whole rounds under a manual clock.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/health/CaptivePortalHost.h"
#include "app/health/ProbeOutcome.h"
#include "app/health/StallEvidence.h"
#include "app/mux/MuxChannelProbeResult.h"
#include "platform/NotificationCenter.h"
#include "platform/SerialQueue.h"

namespace velmora {

using StallWatchdogProbeCompletion = std::function<void(ProbeOutcome outcome)>;
using StallWatchdogProbe =
    std::function<void(const std::shared_ptr<SerialQueue>& queue, double timeoutSeconds,
                       StallWatchdogProbeCompletion completion)>;

// The three probes of a round; each completes once, on the queue it is given.
struct StallWatchdogProbes {
  // The direct probe through capture (host and path from the config).
  StallWatchdogProbe capture;
  // The proxied probe through 127.0.0.1:socksPort (never called with port 0).
  StallWatchdogProbe socks;
  StallWatchdogProbe dns;
};

struct StallWatchdogDependencies {
  // The HTTP and DNS probes of the health checks where empty.
  StallWatchdogProbes probes;
  // Where VelmoraFlowOpenFailed is observed; the default center when null.
  NotificationCenter* notifications = nullptr;
};

class StallWatchdog : public std::enable_shared_from_this<StallWatchdog> {
 public:
  static constexpr const char* queueLabel = "com.velmora.stallwatchdog";
  static constexpr double captureTimeout = 10.0;
  static constexpr double socksTimeout = 13.0;
  static constexpr double dnsTimeout = 5.0;
  static constexpr double channelTimeoutAnswering = 6.0;
  static constexpr double channelTimeoutUndecided = 11.5;

  struct Config {
    std::uint16_t socksPort = 0;
    double interval = 15.0;
    double stallInterval = 3.0;
    double heartbeatEvery = 300.0;
    CaptivePortalHost host = CaptivePortalHost::current();
    std::string path = captivePortalPath;
    std::function<void()> onStallBegin;  // on the watchdog's queue
  };

  using ProbeCompletion = StallWatchdogProbeCompletion;
  using Probes = StallWatchdogProbes;
  using Dependencies = StallWatchdogDependencies;
  using ChannelReply = std::function<void(std::optional<std::vector<MuxChannelProbeResult>>)>;
  using Gate = std::function<void(std::function<void(bool allowed, std::string context)> reply)>;
  using ChannelProbe = std::function<void(double timeoutSeconds, ChannelReply reply)>;

  // The HTTP and DNS probes of the health checks, for the config's host and path.
  static Probes defaultProbes(const Config& config);

  static std::shared_ptr<StallWatchdog> create(Config config, std::shared_ptr<SerialQueue> queue,
                                               std::function<void(const std::string&)> log,
                                               Gate gate, ChannelProbe channelProbe,
                                               Dependencies dependencies = {});
  ~StallWatchdog();

  void start();
  void stop();

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }
  // On the queue, for tests.
  bool running() const { return running_; }
  bool stallOpen() const { return stallStartedAt_.has_value(); }
  std::optional<bool> phoneAnswersProbe() const { return phoneAnswersProbe_; }

 private:
  struct Round;
  using TimePoint = std::chrono::steady_clock::time_point;

  StallWatchdog(Config config, std::shared_ptr<SerialQueue> queue,
                std::function<void(const std::string&)> log, Gate gate, ChannelProbe channelProbe,
                Dependencies dependencies);

  void startOnQueue();
  void stopOnQueue();
  void scheduleRound(double seconds);
  void timerFired();
  void flowOpenFailed(const Notification& notification);
  void considerTriggeredRound(const std::string& trigger);
  void beginRound(const std::string& trigger);
  void gateAnswered(bool allowed, const std::string& context, const std::string& trigger);
  void runRound(const std::string& trigger, const std::string& context);
  void escalateRound(const std::shared_ptr<Round>& round);
  void noteLiveness(const std::optional<std::vector<MuxChannelProbeResult>>& channels,
                    bool captureOk);
  // The channel probe of the current stage; its reply counts down `round`.
  void askChannels(const std::shared_ptr<Round>& round,
                   void (StallWatchdog::*whenStageDone)(const std::shared_ptr<Round>&));
  void finishEscalation(const std::shared_ptr<Round>& round);
  void evaluate(const StallEvidence& evidence, StallVerdict verdict, const std::string& trigger,
                const std::string& context);
  void finishRound();
  double channelTimeout() const;
  std::int64_t secondsSince(TimePoint t) const;

  const Config config_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::function<void(const std::string&)> log_;
  const Gate gate_;
  const ChannelProbe channelProbe_;
  const Probes probes_;
  NotificationCenter* const notifications_;

  // Queue only.
  TimerHandle timer_;
  NotificationCenter::Token observer_;
  bool running_ = false;
  bool roundInFlight_ = false;
  // Absent = never: the distant past.
  std::optional<TimePoint> lastRoundAt_;
  std::optional<TimePoint> stallStartedAt_;
  std::int64_t stallRounds_ = 0;
  StallVerdict lastVerdict_ = StallVerdict::healthy;
  std::optional<TimePoint> lastHeartbeatAt_;
  std::optional<bool> phoneAnswersProbe_;
};

}  // namespace velmora
