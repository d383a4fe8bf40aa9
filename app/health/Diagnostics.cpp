/*
 * Runs the table of checks one after another and turns the outcome into rows, a summary and a
 * report. runAll resets the published values and fills a DiagnosticsRun; startStep starts a check
 * whose result leads to the next one, and finish reads the network snapshot on the work queue,
 * then builds, logs and publishes the report on the main queue. running_ stays true from runAll to
 * the end of that last part, which keeps runs from overlapping. A run refers to its Diagnostics
 * weakly, so destroying the object ends the sequence.
 */
#include "app/health/Diagnostics.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/connection/AppModel.h"
#include "app/connection/log/AppLog.h"
#include "app/health/DNSProxyProbe.h"
#include "app/health/DiagnosticsRun.h"
#include "app/health/HTTPProbe.h"
#include "app/health/NetSnapshot.h"
#include "app/mux/MuxForwarder.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;
using namespace std::chrono_literals;

class ForwarderAdapter : public DiagnosticsForwarder {
 public:
  explicit ForwarderAdapter(std::shared_ptr<MuxForwarder> forwarder)
      : forwarder_(std::move(forwarder)) {}
  std::int64_t totalConnections() const override { return forwarder_->totalConnections(); }
  void probeChannels(double timeout, ProbeCompletion completion) override {
    // The completion keeps the forwarder alive until the probe has answered.
    forwarder_->probeChannels(
        std::chrono::duration<double>(timeout),
        [keep = forwarder_, completion = std::move(completion)](
            std::vector<MuxChannelProbeResult> results) { completion(std::move(results)); });
  }

 private:
  const std::shared_ptr<MuxForwarder> forwarder_;
};

// A check whose seam is missing fails at once instead of leaving the run waiting.
DiagnosticsEnvironment withFallbacks(DiagnosticsEnvironment env) {
  using Queue = DiagnosticsEnvironment::Queue;
  using ProbeCompletion = DiagnosticsEnvironment::ProbeCompletion;
  using BoolCompletion = DiagnosticsEnvironment::BoolCompletion;
  const auto unavailable = [](const Queue& queue, ProbeCompletion completion) {
    // Posted rather than called directly, so a missing probe answers on the queue it was given, as
    // the seams promise.
    queue->async([completion] { completion(ProbeOutcome::failed("setup", "not available", 0)); });
  };
  if (!env.tcpConnects) {
    env.tcpConnects = [](const std::string&, int, double, const Queue& queue,
                         BoolCompletion completion) {
      queue->async([completion] { completion(false); });
    };
  }
  if (!env.systemProbeReply) {
    env.systemProbeReply = [](double, const Queue& queue, BoolCompletion completion) {
      queue->async([completion] { completion(false); });
    };
  }
  if (!env.proxiedProbe) {
    env.proxiedProbe = [unavailable](std::uint16_t, double, const Queue& queue,
                                     ProbeCompletion completion) {
      unavailable(queue, std::move(completion));
    };
  }
  // Both members have the same signature, so one loop fills whichever is empty through its
  // address.
  for (auto* probe : {&env.directProbe, &env.dnsProbe}) {
    if (!*probe) {
      *probe = [unavailable](double, const Queue& queue, ProbeCompletion completion) {
        unavailable(queue, std::move(completion));
      };
    }
  }
  return env;
}

// Guards the two values below, which configureShared stores and shared() reads.
std::mutex sharedMutex;
std::shared_ptr<MainQueue> sharedMain;
std::optional<DiagnosticsEnvironment> sharedEnvironment;

}  // namespace

std::shared_ptr<DiagnosticsForwarder> diagnosticsForwarder(
    std::shared_ptr<MuxForwarder> forwarder) {
  // Null stays null instead of becoming an adapter around nothing: runAll tests this pointer to
  // learn whether there is a forwarder.
  if (!forwarder) return nullptr;
  return std::make_shared<ForwarderAdapter>(std::move(forwarder));
}

DiagnosticsEnvironment DiagnosticsEnvironment::standard() {
  DiagnosticsEnvironment env;
  env.tcpConnects = [](const std::string& host, int port, double timeout, const Queue& queue,
                       BoolCompletion completion) {
    // The qualifier is needed: inside this member function the bare name would find the
    // std::function member, not the free function.
    velmora::tcpConnects(host, port, timeout, queue, std::move(completion));
  };
  env.systemProbeReply = [](double timeout, const Queue& queue, BoolCompletion completion) {
    velmora::systemProbeReply(timeout, queue, std::move(completion));
  };
  env.currentPath = []() -> std::optional<DiagnosticsPath> {
    const auto path = NetSnapshot::currentPath();
    if (!path) return std::nullopt;
    return DiagnosticsPath{path->satisfied(), path->satisfied() ? "" : path->reason};
  };
  env.ipv4Addresses = [] { return NetSnapshot::ipv4Addresses(); };
  env.snapshotLines = [] { return NetSnapshot::lines(); };
  env.proxiedProbe = [](std::uint16_t port, double timeout, const Queue& queue,
                        ProbeCompletion completion) {
    // The host is read for each probe, so a changed setting takes effect without building a new
    // environment.
    HTTPProbe::runProxied(queue, port, CaptivePortalHost::current(), captivePortalPath, timeout,
                          std::move(completion));
  };
  env.directProbe = [](double timeout, const Queue& queue, ProbeCompletion completion) {
    HTTPProbe::runDirect(queue, CaptivePortalHost::current(), captivePortalPath, timeout,
                         std::move(completion));
  };
  env.dnsProbe = [](double timeout, const Queue& queue, ProbeCompletion completion) {
    probeDNSProxy(queue, timeout, std::move(completion));
  };
  env.log = [](std::string_view line) { appLog(line); };
  env.wallClock = [] { return std::chrono::system_clock::now(); };
  // The versions and the system's name are read once here; reports made from this environment
  // repeat them.
  const AppVersion app = appVersion();
  env.version = app.shortVersion;
  env.build = app.version;
  env.systemVersion = systemVersionText();
  return env;
}

// The fallbacks go in before the environment becomes const and shared, since runs and blocks on
// the work queue hold the same copy from then on.
Diagnostics::Diagnostics(std::shared_ptr<MainQueue> main, DiagnosticsEnvironment environment,
                         std::shared_ptr<Clock> clock)
    : main_(std::move(main)),
      env_(std::make_shared<const DiagnosticsEnvironment>(withFallbacks(std::move(environment)))),
      work_(SerialQueue::create(workQueueLabel, SerialQueue::Kind::dedicated, std::move(clock))),
      steps_(DiagnosticStep::initialSteps()) {}

std::shared_ptr<Diagnostics> Diagnostics::create(std::shared_ptr<MainQueue> main,
                                                 DiagnosticsEnvironment environment,
                                                 std::shared_ptr<Clock> clock) {
  // The private constructor is out of reach for make_shared. Shared ownership is required, because
  // runAll hands out weak_from_this().
  return std::shared_ptr<Diagnostics>(
      new Diagnostics(std::move(main), std::move(environment), std::move(clock)));
}

void Diagnostics::configureShared(std::shared_ptr<MainQueue> main,
                                  DiagnosticsEnvironment environment) {
  // A call after the first shared() still stores its values, but the existing instance keeps the
  // ones it was made with.
  std::lock_guard lock(sharedMutex);
  sharedMain = std::move(main);
  sharedEnvironment = std::move(environment);
}

std::shared_ptr<Diagnostics> Diagnostics::shared() {
  // The static's initializer runs once, and other threads calling meanwhile wait for it. Without a
  // configuration there is no main queue to work on, so the process stops.
  static const std::shared_ptr<Diagnostics> instance = [] {
    std::lock_guard lock(sharedMutex);
    if (!sharedMain || !sharedEnvironment) {
      std::fprintf(stderr, "Diagnostics::shared() before configureShared()\n");
      std::abort();
    }
    return create(sharedMain, *sharedEnvironment);
  }();
  return instance;
}

void Diagnostics::runAll(ModelReader model) {
  if (running_) return;
  running_ = true;
  summary_.clear();
  report_.clear();
  steps_ = DiagnosticStep::initialSteps();
  publish();
  auto run = std::make_shared<DiagnosticsRun>();
  // Weak, so that callbacks still holding the run do not keep this object alive; each locks it
  // before going on.
  run->owner = weak_from_this();
  run->main = main_;
  run->work = work_;
  run->env = env_;
  run->model = std::move(model);
  // Read once, so that port, connection state and forwarder stay the same for the whole run even
  // if the model changes.
  const DiagnosticsModelValues values = run->model();
  run->port = AppModel::proxyPortFromText(values.portText);
  run->forwarding = values.isForwarding;
  run->connected = values.isForwarding && values.transportReady;
  run->forwarder = values.forwarder;
  // A missing forwarder alone does not prove plain forwarding, as a multiplexing transport has
  // none between reconnects. With no forwarder, "usb" gives true and "usbMux" gives false.
  run->plainForwarding = !values.forwarder && values.transportMode == plainForwardingMode;
  main_->async([run] {
    if (auto d = run->owner.lock()) d->startStep(run, 0);
  });
}

void Diagnostics::startStep(const std::shared_ptr<DiagnosticsRun>& run, std::size_t index) {
  const auto checks = diagnosticsChecks();
  // The index one past the last check ends the run: with eight checks, 8 leads to finish.
  if (index == checks.size()) {
    finish(run);
    return;
  }
  update(checks[index].id, State::running);
  // The callback changes steps_ and publishes directly, so a check must deliver its result on the
  // main queue. It captures the run and not this object, and ends the sequence if the object is
  // gone.
  checks[index].run(run, [run, index](DiagnosticsStepResult result) {
    const auto d = run->owner.lock();
    if (!d) return;
    const auto checks = diagnosticsChecks();
    d->update(checks[index].id, result.state, std::move(result.detail), std::move(result.advice));
    if (!result.skipRest) {
      d->startStep(run, index + 1);
      return;
    }
    // The text in skipRest becomes the detail of each later row. Set by the check at index 2 of
    // eight, it marks rows 3 to 7 skipped, and finish follows without another startStep.
    for (std::size_t later = index + 1; later < checks.size(); ++later) {
      d->update(checks[later].id, State::skipped, result.skipRest);
    }
    d->finish(run);
  });
}

void Diagnostics::update(std::string_view id, DiagnosticStep::State state, std::string detail,
                         std::string advice) {
  for (auto& step : steps_) {
    if (step.id != id) continue;
    step.state = state;
    // Detail and advice are replaced along with the state, so a call that passes only a state
    // clears both.
    step.detail = std::move(detail);
    step.advice = std::move(advice);
    publish();
    return;
  }
}

void Diagnostics::finish(const std::shared_ptr<DiagnosticsRun>& run) {
  // The summary is published before the slow snapshot is read, so observers see it while running_
  // is still true.
  summary_ = makeSummary(steps_);
  publish();
  // A second reading of the model: the report's header and the secrets to hide are those at the
  // end of the run, not at its start.
  const DiagnosticsModelValues values = run->model();
  const auto header =
      reportHeader(env_->version, env_->build, env_->systemVersion, values,
                   env_->wallClock ? env_->wallClock() : std::chrono::system_clock::now());
  // onMain runs the report's part only while this object lives.
  work_->async(
      [env = env_,
       done = run->onMain<std::vector<std::string>>(
           [this, header, secrets = values.secrets](std::vector<std::string> snapshot) {
             // Secrets are replaced after the report is put together, so one pass covers steps,
             // summary, header and snapshot. The log below takes its lines from the same result.
             report_ = hideSecrets(makeReport(steps_, summary_, header, snapshot), secrets);
             publish();
             if (env_->log) {
               std::size_t start = 0;
               // Logs line by line, because appLog would escape line feeds inside a text. For
               // "ab\n\ncd", size 6, the pieces are 0 to 2, an empty one at 3 that is dropped, and
               // 4 to 6; start then becomes 7 and the loop ends.
               while (start <= report_.size()) {
                 const std::size_t end = report_.find('\n', start);
                 const std::size_t stop = end == std::string::npos ? report_.size() : end;
                 if (stop > start) {
                   env_->log(logPrefix + report_.substr(start, stop - start));
                 }
                 start = stop + 1;
               }
             }
             // Cleared only once the report is stored and logged; until then runAll returns
             // without effect, even when an observer calls it.
             running_ = false;
             // snapshotLines is called here, on the work queue, since it blocks; done then takes
             // the lines to the main queue.
             publish();
           })] { done(env->snapshotLines ? env->snapshotLines() : std::vector<std::string>{}); });
}

void Diagnostics::copyReport() {
  // The text is empty before the first report and again from the start of a run until its report
  // is made.
  if (env_->copyText) env_->copyText(report_);
}

Diagnostics::Subscription Diagnostics::addObserver(std::function<void()> observer) {
  // The list keeps a weak reference, so the returned subscription is the owner and dropping it
  // unsubscribes.
  auto held = std::make_shared<std::function<void()>>(std::move(observer));
  observers_.push_back(held);
  return held;
}

void Diagnostics::publish() {
  std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  // Works on a copy, because an observer may add another or cause a further publish, and either
  // can change observers_ during the loop.
  const auto observers = observers_;
  for (const auto& weak : observers) {
    // The lock keeps the function alive while it runs, even if it drops its own subscription. One
    // dropped earlier in the same round is passed over.
    if (const auto observer = weak.lock()) (*observer)();
  }
}

}  // namespace velmora
