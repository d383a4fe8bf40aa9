/*
 * Runs tunnel sessions as a state machine on one serial queue. apply() records what is desired; a
 * start then goes from the SOCKS check through preparation, the optional DNS proxy and the engine
 * to routes and DNS settings, with callbacks moving phase_ on. Failures and changed requests go to
 * stop(), which undoes the host settings and, if the engine was started, waits for its exit.
 * finishStop() releases the session and starts anew if a configuration is still desired.
 */
#include "daemon/TunnelLifecycle.h"

#include <cstdio>
#include <cstdlib>

namespace velmora {

std::string_view phaseName(TunnelLifecycle::Phase phase) {
  switch (phase) {
    case TunnelLifecycle::Phase::idle:
      return "idle";
    case TunnelLifecycle::Phase::checking:
      return "checking";
    case TunnelLifecycle::Phase::preparing:
      return "preparing";
    case TunnelLifecycle::Phase::startingDNS:
      return "startingDNS";
    case TunnelLifecycle::Phase::startingEngine:
      return "startingEngine";
    case TunnelLifecycle::Phase::up:
      return "up";
    case TunnelLifecycle::Phase::stopping:
      return "stopping";
  }
  return "idle";
}

std::shared_ptr<TunnelLifecycle> TunnelLifecycle::create(
    std::shared_ptr<SerialQueue> queue, ResourceFactory makeResources,
    std::function<void(const std::string&)> log, StopRequest requestEngineStop) {
  return std::shared_ptr<TunnelLifecycle>(new TunnelLifecycle(
      std::move(queue), std::move(makeResources), std::move(log), std::move(requestEngineStop)));
}

TunnelLifecycle::TunnelLifecycle(std::shared_ptr<SerialQueue> queue, ResourceFactory makeResources,
                                 std::function<void(const std::string&)> log,
                                 StopRequest requestEngineStop)
    : queue_(std::move(queue)),
      makeResources_(std::move(makeResources)),
      log_(std::move(log)),
      requestEngineStop_(std::move(requestEngineStop)) {}

// The state has no lock and relies on the queue for exclusion, so a call from elsewhere aborts
// rather than racing.
void TunnelLifecycle::requireQueue() const {
  if (!queue_->isCurrent()) {
    std::fprintf(stderr, "TunnelLifecycle used off the tunnel queue %s\n", queue_->label().c_str());
    std::abort();
  }
}

// Both pointers are weak: the resources belong to the session and may store this callback, and a
// strong pointer would then close an ownership cycle. The session comparison drops results of an
// earlier start. changed() follows even when the step itself ignored the call.
template <class... Args>
std::function<void(Args...)> TunnelLifecycle::onQueue(const std::shared_ptr<Session>& session,
                                                      void (TunnelLifecycle::*step)(Args...)) {
  return [weakSelf = weak_from_this(), weakSession = std::weak_ptr<Session>(session), step,
          queue = queue_](Args... args) {
    queue->async([weakSelf, weakSession, step, args...]() mutable {
      auto self = weakSelf.lock();
      auto session = weakSession.lock();
      if (!self || !session || session != self->session_) return;
      (self.get()->*step)(std::move(args)...);
      self->changed();
    });
  };
}

// Binds the timer to the session current at this moment, so session_ must be set before arming.
TimerHandle TunnelLifecycle::arm(std::chrono::duration<double> delay,
                                 void (TunnelLifecycle::*step)()) {
  return queue_->after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(delay),
      [weakSelf = weak_from_this(), weakSession = std::weak_ptr<Session>(session_), step] {
        auto self = weakSelf.lock();
        auto session = weakSession.lock();
        if (!self || !session || session != self->session_) return;
        (self.get()->*step)();
        self->changed();
      });
}

void TunnelLifecycle::apply(const DaemonConfig& config) {
  requireQueue();
  applyNow(config);
  changed();
}

void TunnelLifecycle::applyNow(const DaemonConfig& config) {
  // An empty desired_ means the tunnel should be off.
  desired_ = config.enabled ? std::optional<DaemonConfig>(config) : std::nullopt;
  if (!session_) {
    startIfNeeded();
    return;
  }
  if (!desired_) {
    stop();
    return;
  }
  // The same configuration keeps the session; while stopping it starts again
  // once the stop has finished.
  if (*desired_ == session_->config) return;
  // The restart comes from finishStop(), which reads desired_ at that time. If B and then C are
  // applied while A is stopping, only C is started.
  stop();
}

void TunnelLifecycle::startIfNeeded() {
  if (session_ || !desired_) return;
  auto session = std::make_shared<Session>();
  session->config = *desired_;
  session->resources = makeResources_(*desired_);
  // Set before arm() and the callbacks, which compare against it.
  session_ = session;
  // The last error thus stays readable after a stop and disappears only with the next start.
  lastError_.reset();
  phase_ = Phase::checking;
  session->timeout = arm(startupTimeout, &TunnelLifecycle::startupTimedOut);
  session->resources->checkSocks(onQueue(session, &TunnelLifecycle::socksChecked),
                                 onQueue<std::string>(session, &TunnelLifecycle::stepFailed));
}

void TunnelLifecycle::socksChecked() {
  // Drops a success that arrives twice or after stopping has begun.
  if (phase_ != Phase::checking) return;
  phase_ = Phase::preparing;
  // The local pointer keeps the session alive: fail() can run through stop() to finishStop(),
  // which resets session_ before control returns here.
  const auto session = session_;
  if (const auto prepared = session->resources->prepare(); !prepared) {
    fail(prepared.error().description);
    return;
  }
  if (session->config.dnsOn()) {
    phase_ = Phase::startingDNS;
    session->resources->startDNS(onQueue(session, &TunnelLifecycle::dnsReady),
                                 onQueue<std::string>(session, &TunnelLifecycle::stepFailed));
    return;
  }
  startEngine();
}

void TunnelLifecycle::dnsReady() {
  if (phase_ != Phase::startingDNS) return;
  startEngine();
}

void TunnelLifecycle::startEngine() {
  phase_ = Phase::startingEngine;
  // From here on stop() has to wait for engineExited() before teardown, so the flag is set before
  // the engine is asked to start.
  session_->engineStarted = true;
  session_->resources->startEngine(onQueue(session_, &TunnelLifecycle::engineReady),
                                   onQueue<int32_t>(session_, &TunnelLifecycle::engineExited));
}

void TunnelLifecycle::engineReady() {
  if (phase_ == Phase::startingEngine) {
    finishStartup();
  } else if (phase_ == Phase::stopping) {
    // The first request can miss an engine that was not yet running.
    requestEngineStop_();
  }
}

// A failure here leaves the undoing to stop(). That calls removeDNS(), restoreRoutes() and
// stopDNSProxy() whatever phase was reached, so the resources must accept them for steps that
// never ran.
void TunnelLifecycle::finishStartup() {
  const auto session = session_;
  if (const auto routes = session->resources->installRoutes(); !routes) {
    fail(routes.error().description);
    return;
  }
  if (session->config.dnsOn()) {
    if (const auto dns = session->resources->installDNS(); !dns) {
      fail(dns.error().description);
      return;
    }
  }
  // One timer covers the whole start, so the 10 seconds are shared by all phases up to this point.
  session->timeout.cancel();
  session->timeout = {};
  phase_ = Phase::up;
  log_("tunnel ready: SOCKS, DNS listener and HEV are ready; routes/DNS installed");
}

void TunnelLifecycle::engineExited(int32_t code) {
  // Set before fail(), so that stop() sees an engine already gone and finishes at once. Outside
  // stopping, any exit is an error, even with code 0.
  session_->engineExited = true;
  if (phase_ == Phase::stopping) {
    finishStop();
    return;
  }
  fail("Tunnel engine exited (" + std::to_string(code) + ").");
}

void TunnelLifecycle::stepFailed(std::string text) {
  // While stopping, a late step error neither replaces lastError_ nor starts a second stop.
  if (phase_ != Phase::stopping) fail(text);
}

void TunnelLifecycle::startupTimedOut() {
  if (phase_ == Phase::up || phase_ == Phase::stopping) return;
  fail("Tunnel startup timed out during " + std::string(phaseName(phase_)) + ".");
}

void TunnelLifecycle::stopTimedOut() {
  // Only reports. The session stays in stopping, and no new one starts until the engine's exit
  // arrives.
  if (phase_ != Phase::stopping) return;
  lastError_ = "Tunnel engine is still stopping; host routes and DNS have been restored.";
  log_("ERROR: " + *lastError_);
}

// desired_ is cleared before stop() because stop() can reach finishStop() and startIfNeeded() in
// the same call, which would start the failed configuration again.
void TunnelLifecycle::fail(const std::string& text) {
  lastError_ = text;
  log_("ERROR: " + text);
  // A failed session is never restarted here; only a new request brings it back.
  desired_.reset();
  stop();
}

void TunnelLifecycle::stop() {
  // Makes repeated calls harmless: the undo steps run once per session and the stop time-out is
  // not extended.
  if (phase_ == Phase::stopping) return;
  phase_ = Phase::stopping;
  const auto session = session_;
  session->timeout.cancel();
  session->timeout = {};
  // The machine's own routes and DNS come back before the engine has stopped.
  session->resources->removeDNS();
  session->resources->restoreRoutes();
  session->resources->stopDNSProxy();
  // Without a running engine no exit callback would come, so the stop is completed directly.
  if (!session->engineStarted || session->engineExited) {
    finishStop();
    return;
  }
  requestEngineStop_();
  session->timeout = arm(stopTimeout, &TunnelLifecycle::stopTimedOut);
}

// teardown() comes before any new start. session_ must be empty by then, or startIfNeeded() would
// return at once; the local pointer holds the old session until this method ends.
void TunnelLifecycle::finishStop() {
  const auto session = session_;
  session->timeout.cancel();
  session->timeout = {};
  session->resources->teardown();
  session_.reset();
  phase_ = Phase::idle;
  startIfNeeded();
}

}  // namespace velmora
