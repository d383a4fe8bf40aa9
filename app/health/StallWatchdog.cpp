/*
 * Runs health probes in rounds, on a timer or after a failed flow open, and logs when a stall
 * begins, continues and ends. A round asks the gate, runs the capture probe and possibly the
 * channel probe, and ends there if healthy; otherwise a second stage adds SOCKS, DNS and fresh
 * channel results before evaluate() logs the verdict. finishRound() then arms the next timer.
 * Round state is changed on queue_ without locks, so callbacks from the gate and the channel probe
 * are posted back to it. roundInFlight_ keeps rounds from overlapping.
 */
#include "app/health/StallWatchdog.h"

#include "app/health/DNSProxyProbe.h"
#include "app/health/HTTPProbe.h"
#include "app/mux/MuxForwarder.h"

namespace velmora {

namespace {

std::chrono::nanoseconds fromSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// Counts a status line only. An Alive result shows that the channel works, but not that the phone
// answers the liveness probe.
bool anyStatus(const std::optional<std::vector<MuxChannelProbeResult>>& channels) {
  if (!channels) return false;
  for (const auto& r : *channels) {
    if (std::holds_alternative<MuxChannelProbeResult::Status>(r.outcome)) return true;
  }
  return false;
}

}  // namespace

// One probe round's evidence, shared by its completions; `remaining` counts the
// probes of the current stage that have not completed yet.
struct StallWatchdog::Round {
  std::string trigger;
  std::string context;
  // Capture starts as a failure, so a round is not healthy before its probe has reported. The
  // other three start as not asked.
  StallEvidence evidence{ProbeOutcome::failed("not-run", "", 0), {}, {}, {}};
  int remaining = 0;
};

StallWatchdog::Probes StallWatchdog::defaultProbes(const Config& config) {
  Probes probes;
  // Host and path are captured by value, so the probe does not depend on the config object passed
  // in.
  probes.capture = [host = config.host, path = config.path](
                       const std::shared_ptr<SerialQueue>& queue, double timeout,
                       ProbeCompletion completion) {
    HTTPProbe::runDirect(queue, host, path, timeout, std::move(completion));
  };
  probes.socks = [port = config.socksPort, host = config.host, path = config.path](
                     const std::shared_ptr<SerialQueue>& queue, double timeout,
                     ProbeCompletion completion) {
    HTTPProbe::runProxied(queue, port, host, path, timeout, std::move(completion));
  };
  probes.dns = [](const std::shared_ptr<SerialQueue>& queue, double timeout,
                  ProbeCompletion completion) {
    probeDNSProxy(queue, timeout, std::move(completion));
  };
  return probes;
}

std::shared_ptr<StallWatchdog> StallWatchdog::create(Config config,
                                                     std::shared_ptr<SerialQueue> queue,
                                                     std::function<void(const std::string&)> log,
                                                     Gate gate, ChannelProbe channelProbe,
                                                     Dependencies dependencies) {
  // The object must be owned by a shared_ptr, because start(), stop() and the callbacks use
  // shared_from_this() or weak_from_this().
  return std::shared_ptr<StallWatchdog>(
      new StallWatchdog(std::move(config), std::move(queue), std::move(log), std::move(gate),
                        std::move(channelProbe), std::move(dependencies)));
}

StallWatchdog::StallWatchdog(Config config, std::shared_ptr<SerialQueue> queue,
                             std::function<void(const std::string&)> log, Gate gate,
                             ChannelProbe channelProbe, Dependencies dependencies)
    : config_(std::move(config)),
      queue_(std::move(queue)),
      log_(std::move(log)),
      gate_(std::move(gate)),
      channelProbe_(std::move(channelProbe)),
      probes_([&] {
        // Uses config_, as the parameter has been moved from by now. This needs config_ to be
        // declared before probes_ in the class, since members initialise in declaration order.
        Probes probes = defaultProbes(config_);
        if (dependencies.probes.capture) probes.capture = std::move(dependencies.probes.capture);
        if (dependencies.probes.socks) probes.socks = std::move(dependencies.probes.socks);
        if (dependencies.probes.dns) probes.dns = std::move(dependencies.probes.dns);
        return probes;
      }()),
      notifications_(dependencies.notifications ? dependencies.notifications
                                                : &NotificationCenter::defaultCenter()) {}

StallWatchdog::~StallWatchdog() {
  timer_.cancel();
}

void StallWatchdog::start() {
  // The strong reference keeps the watchdog alive until the queued work has run. The call itself
  // changes no state.
  queue_->async([self = shared_from_this()] { self->startOnQueue(); });
}

void StallWatchdog::stop() {
  queue_->async([self = shared_from_this()] { self->stopOnQueue(); });
}

std::int64_t StallWatchdog::secondsSince(TimePoint t) const {
  return std::chrono::duration_cast<std::chrono::seconds>(queue_->now() - t).count();
}

double StallWatchdog::channelTimeout() const {
  // phoneAnswersProbe_ has three states: unset, true and false. Unset compares unequal to true, so
  // unknown and false share the undecided wait.
  return phoneAnswersProbe_ == true ? channelTimeoutAnswering : channelTimeoutUndecided;
}

void StallWatchdog::startOnQueue() {
  if (running_) return;
  running_ = true;
  log_("started: interval=" + std::to_string(static_cast<std::int64_t>(config_.interval)) +
       "s probe=http://" + config_.host.authority() + config_.path +
       " socks=127.0.0.1:" + std::to_string(config_.socksPort));
  // The observer is held by this object, so it captures a weak pointer; a strong one would form a
  // cycle and keep the watchdog alive.
  std::weak_ptr<StallWatchdog> weak = weak_from_this();
  observer_ = notifications_->addObserver(MuxForwarder::flowOpenFailedNotification,
                                          [weak](const Notification& notification) {
                                            if (auto self = weak.lock())
                                              self->flowOpenFailed(notification);
                                          });
  // The first timed round comes one full interval after the start, not at once.
  scheduleRound(config_.interval);
}

void StallWatchdog::stopOnQueue() {
  if (!running_) return;
  running_ = false;
  timer_.cancel();
  timer_ = {};
  observer_.remove();
  if (stallStartedAt_) {
    log_("stopped during a stall (" + std::to_string(secondsSince(*stallStartedAt_)) +
         "s in, last verdict: " + std::string(summary(lastVerdict_)) + ")");
  }
  stallStartedAt_.reset();
}

void StallWatchdog::scheduleRound(double seconds) {
  // Dropping the earlier timer keeps at most one pending, also when a triggered round finishes
  // before the regular timer is due.
  timer_.cancel();
  std::weak_ptr<StallWatchdog> weak = weak_from_this();
  timer_ = queue_->after(fromSeconds(seconds), [weak] {
    if (auto self = weak.lock()) self->timerFired();
  });
}

void StallWatchdog::timerFired() {
  // A timer that comes due during a round is simply dropped, because finishRound() arms the next
  // one.
  if (running_ && !roundInFlight_) beginRound("timer");
}

void StallWatchdog::flowOpenFailed(const Notification& notification) {
  const std::string trigger = notification.object.empty() ? "open-failed" : notification.object;
  std::weak_ptr<StallWatchdog> weak = weak_from_this();
  // Reads no round state before this hop, so running_, roundInFlight_ and the rest are touched on
  // the queue.
  queue_->async([weak, trigger] {
    if (auto self = weak.lock()) self->considerTriggeredRound(trigger);
  });
}

void StallWatchdog::considerTriggeredRound(const std::string& trigger) {
  // During a stall, rounds already repeat at stallInterval, so failed opens add none.
  if (!running_ || roundInFlight_ || stallStartedAt_) return;
  // Limits bursts, measured from the start of the last round. With a stallInterval of 10, a
  // failure 4 seconds after that start is ignored. Before the first round there is no limit.
  if (lastRoundAt_ &&
      std::chrono::duration<double>(queue_->now() - *lastRoundAt_).count() < config_.stallInterval)
    return;
  beginRound(trigger);
}

void StallWatchdog::beginRound(const std::string& trigger) {
  if (!running_ || roundInFlight_) return;
  // Set before the gate is asked, because its answer arrives later and another trigger could
  // otherwise start a second round. The gate has to answer once: without an answer the flag stays
  // set and no further round begins.
  roundInFlight_ = true;
  lastRoundAt_ = queue_->now();
  std::weak_ptr<StallWatchdog> weak = weak_from_this();
  gate_([weak, queue = queue_, trigger](bool allowed, std::string context) {
    queue->async([weak, allowed, context = std::move(context), trigger] {
      if (auto self = weak.lock()) self->gateAnswered(allowed, context, trigger);
    });
  });
}

void StallWatchdog::gateAnswered(bool allowed, const std::string& context,
                                 const std::string& trigger) {
  if (running_ && allowed) {
    runRound(trigger, context);
    return;
  }
  // A refused round ends an ongoing stall without an end line, and the next round is then due
  // after the normal interval.
  stallStartedAt_.reset();
  finishRound();
}

void StallWatchdog::runRound(const std::string& trigger, const std::string& context) {
  auto round = std::make_shared<Round>();
  round->trigger = trigger;
  round->context = context;
  // True for unset as well as true. A phone known not to answer is skipped here and asked during
  // escalation instead.
  const bool probeChannels = phoneAnswersProbe_ != false;
  // Set before any probe starts, so an early completion cannot reach zero while another is still
  // to be launched.
  round->remaining = probeChannels ? 2 : 1;
  auto self = shared_from_this();
  // This completion is not posted again but changes the round directly, so the probe must complete
  // on the queue it is given. Its strong reference keeps the watchdog alive meanwhile.
  probes_.capture(queue_, captureTimeout, [self, round](ProbeOutcome outcome) {
    round->evidence.capture = std::move(outcome);
    if (--round->remaining == 0) self->escalateRound(round);
  });
  if (!probeChannels) return;
  askChannels(round, &StallWatchdog::escalateRound);
}

void StallWatchdog::noteLiveness(const std::optional<std::vector<MuxChannelProbeResult>>& channels,
                                 bool captureOk) {
  // No forwarder or an empty channel list says nothing about the phone.
  if (!channels || channels->empty()) return;
  // A status line settles the question at any time, even after an earlier false.
  if (anyStatus(channels)) {
    phoneAnswersProbe_ = true;
  } else if (!phoneAnswersProbe_ && captureOk) {
    phoneAnswersProbe_ = false;
    log_(
        "phone does not answer the liveness probe (older iOS build): channels are probed only "
        "during failures, with an 11.5s wait");
  }
}

void StallWatchdog::escalateRound(const std::shared_ptr<Round>& round) {
  noteLiveness(round->evidence.channels, round->evidence.capture.isOk());
  const StallVerdict verdict = round->evidence.verdict();
  if (verdict == StallVerdict::healthy) {
    evaluate(round->evidence, verdict, round->trigger, round->context);
    finishRound();
    return;
  }
  // The first stage has drained the counter, so it is reused for SOCKS, DNS and channels.
  round->remaining = 3;
  auto self = shared_from_this();
  auto stageDone = [self, round] {
    if (--round->remaining == 0) self->finishEscalation(round);
  };
  // Port 0 cannot be connected to, so the failure is recorded directly under the stage that
  // verdict() reads as a listener fault, if capture failed. The counter goes from 3 to 2 and
  // cannot reach zero here, because DNS and channels are still to come.
  if (config_.socksPort == 0) {
    round->evidence.socks = ProbeOutcome::failed(HTTPProbe::stageConnectLocal, "bad port", 0);
    --round->remaining;
  } else {
    probes_.socks(queue_, socksTimeout, [round, stageDone](ProbeOutcome outcome) {
      round->evidence.socks = std::move(outcome);
      stageDone();
    });
  }
  probes_.dns(queue_, dnsTimeout, [round, stageDone](ProbeOutcome outcome) {
    round->evidence.dns = std::move(outcome);
    stageDone();
  });
  // Channels are asked again even if the first stage did so. The new results replace the old, so
  // the verdict rests on probes from the same stage.
  askChannels(round, &StallWatchdog::finishEscalation);
}

void StallWatchdog::askChannels(
    const std::shared_ptr<Round>& round,
    void (StallWatchdog::*whenStageDone)(const std::shared_ptr<Round>&)) {
  std::weak_ptr<StallWatchdog> weak = weak_from_this();
  channelProbe_(channelTimeout(), [weak, queue = queue_, round, whenStageDone](
                                      std::optional<std::vector<MuxChannelProbeResult>> results) {
    // Posting back keeps the counter on one queue. If the watchdog is gone by then, the results
    // are dropped.
    queue->async([weak, round, whenStageDone, results = std::move(results)]() mutable {
      auto self = weak.lock();
      if (!self) return;
      round->evidence.channels = std::move(results);
      if (--round->remaining == 0) ((*self).*whenStageDone)(round);
    });
  });
}

void StallWatchdog::finishEscalation(const std::shared_ptr<Round>& round) {
  // Lets a phone marked as not answering return to probing in the first stage.
  if (anyStatus(round->evidence.channels)) phoneAnswersProbe_ = true;
  const StallVerdict verdict = round->evidence.verdict();
  evaluate(round->evidence, verdict, round->trigger, round->context);
  finishRound();
}

void StallWatchdog::evaluate(const StallEvidence& evidence, StallVerdict verdict,
                             const std::string& trigger, const std::string& context) {
  const TimePoint now = queue_->now();
  std::string s = evidence.summary();
  if (!context.empty()) s += " | " + context;
  if (!isStall(verdict)) {
    const std::string label =
        verdict == StallVerdict::healthy ? "ok" : std::string(summary(verdict));
    if (stallStartedAt_) {
      log_("STALL end after " + std::to_string(secondsSince(*stallStartedAt_)) + "s (" +
           std::to_string(stallRounds_) +
           " failing round(s), last verdict: " + std::string(summary(lastVerdict_)) + ") | " + s);
      stallStartedAt_.reset();
      // The end line carries the full evidence, so it restarts the heartbeat period.
      lastHeartbeatAt_ = now;
    } else if (trigger == "timer") {
      // A timed round is silent just while the verdict is unchanged and the last heartbeat is
      // recent. A change from healthy to degraded is logged at once.
      const bool quiet =
          verdict == lastVerdict_ && lastHeartbeatAt_ &&
          std::chrono::duration<double>(now - *lastHeartbeatAt_).count() < config_.heartbeatEvery;
      if (!quiet) {
        log_(label + " | " + s);
        lastHeartbeatAt_ = now;
      }
    } else {
      // A triggered round that finds no stall is logged each time and leaves the heartbeat time
      // alone.
      log_(label + " (trigger=" + trigger + ") | " + s);
    }
  } else {
    if (!stallStartedAt_) {
      stallStartedAt_ = now;
      stallRounds_ = 0;
      log_("STALL begin (trigger=" + trigger + ")");
      // Called once per stall, on this queue, so a slow callback delays the rounds.
      if (config_.onStallBegin) config_.onStallBegin();
    }
    ++stallRounds_;
    log_("STALL +" + std::to_string(secondsSince(*stallStartedAt_)) +
         "s verdict=" + std::string(summary(verdict)) + " | " + s);
  }
  // Must stay last: the end line and the quiet test above need the previous round's verdict.
  lastVerdict_ = verdict;
}

void StallWatchdog::finishRound() {
  // Cleared before the running_ test, so that a round finishing after stop() does not block rounds
  // after a later start().
  roundInFlight_ = false;
  if (!running_) return;
  scheduleRound(stallStartedAt_ ? config_.stallInterval : config_.interval);
}

}  // namespace velmora
