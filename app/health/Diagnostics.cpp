#include "app/health/Diagnostics.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "app/connection/AppModel.h"
#include "app/connection/log/AppLog.h"
#include "app/health/DNSProxyProbe.h"
#include "app/health/HTTPProbe.h"
#include "app/health/NetSnapshot.h"
#include "app/mux/MuxForwarder.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;
using namespace std::chrono_literals;

constexpr auto serviceWait = 1300ms;
constexpr auto serviceStaleAfter = 4s;
constexpr auto portCounterWait = 300ms;
constexpr double portTimeout = 2.0;
constexpr double linkTimeout = 3.0;
// The channel probe answers within its timeout plus one poll; past this the link step
// goes on as if no channel had answered.
constexpr auto linkGuard = 4s;
constexpr double cellularTimeout = 12.0;
constexpr double captureTimeout = 5.0;
constexpr double dnsTimeout = 6.0;
constexpr double internetTimeout = 12.0;
constexpr const char* localHost = "127.0.0.1";

std::string wifiText(const std::string& link) {
  if (link == "none") return "Wi-Fi is off or not usable";
  if (link == "hotspot") return "Wi-Fi is on a phone hotspot";
  return "Wi-Fi is on an ordinary network";
}

std::string joinedList(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool answered(const MuxChannelProbeResult& result) {
  return std::holds_alternative<MuxChannelProbeResult::Status>(result.outcome) ||
         std::holds_alternative<MuxChannelProbeResult::Alive>(result.outcome);
}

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
  for (auto* probe : {&env.directProbe, &env.dnsProbe}) {
    if (!*probe) {
      *probe = [unavailable](double, const Queue& queue, ProbeCompletion completion) {
        unavailable(queue, std::move(completion));
      };
    }
  }
  return env;
}

std::mutex sharedMutex;
std::shared_ptr<MainQueue> sharedMain;
std::optional<DiagnosticsEnvironment> sharedEnvironment;

}  // namespace

std::shared_ptr<DiagnosticsForwarder> diagnosticsForwarder(
    std::shared_ptr<MuxForwarder> forwarder) {
  if (!forwarder) return nullptr;
  return std::make_shared<ForwarderAdapter>(std::move(forwarder));
}

DiagnosticsEnvironment DiagnosticsEnvironment::standard() {
  DiagnosticsEnvironment env;
  env.tcpConnects = [](const std::string& host, int port, double timeout, const Queue& queue,
                       BoolCompletion completion) {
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
  const AppVersion app = appVersion();
  env.version = app.shortVersion;
  env.build = app.version;
  env.systemVersion = systemVersionText();
  return env;
}

// One run's inputs and findings; lives as long as its last pending step.
struct Diagnostics::Run : std::enable_shared_from_this<Diagnostics::Run> {
  std::weak_ptr<Diagnostics> owner;
  std::uint16_t port = defaultPort;
  bool forwarding = false;
  bool connected = false;
  std::shared_ptr<DiagnosticsForwarder> forwarder;
  bool plainForwarding = false;
  DiagnosticsDaemonValues daemon;
  bool capturing = false;
  // What the network step found, for the capture step's advice.
  bool offlineWhileCapturing = false;
  std::string pathReason;
  std::vector<std::string> otherTunnels;
  bool capturePassed = false;

  // Runs `next` on the main queue while the diagnostics still exist.
  std::function<void()> onMain(std::function<void(Diagnostics&)> next) {
    return [run = shared_from_this(), next = std::move(next)] {
      if (auto self = run->owner.lock()) {
        self->main_->async([run, next, weak = run->owner] {
          if (auto d = weak.lock()) next(*d);
        });
      }
    };
  }
  template <class T>
  std::function<void(T)> onMainWith(std::function<void(Diagnostics&, T)> next) {
    return [run = shared_from_this(), next = std::move(next)](T value) {
      if (auto self = run->owner.lock()) {
        self->main_->async([next, weak = run->owner, value = std::move(value)] {
          if (auto d = weak.lock()) next(*d, value);
        });
      }
    };
  }
  std::int64_t counter() const { return forwarder ? forwarder->totalConnections() : 0; }

  void skip(Diagnostics& d, std::initializer_list<const char*> ids, const char* detail) {
    for (const char* id : ids) d.update(id, State::skipped, detail);
  }

  void service(Diagnostics& d);
  void network(Diagnostics& d);
  void port_(Diagnostics& d);
  void link(Diagnostics& d);
  void cellular(Diagnostics& d);
  void capture(Diagnostics& d);
  void dns(Diagnostics& d);
  void internet(Diagnostics& d);
  void end(Diagnostics& d);
  // The result handler of a step that is one probe: ok gives `okText` + ms + " ms", a
  // failure the outcome's text and the advice; then `next`.
  std::function<void(ProbeOutcome)> probeStep(const char* id, std::string okText,
                                              std::function<std::string(const Run&)> advice,
                                              void (Run::*next)(Diagnostics&));
};

void Diagnostics::Run::service(Diagnostics& d) {
  d.update("service", State::running);
  d.work_->after(
      serviceWait, onMain([run = shared_from_this()](Diagnostics& d) {
        run->daemon = d.env_.daemon ? d.env_.daemon() : DiagnosticsDaemonValues{};
        const auto& daemon = run->daemon;
        run->capturing = daemon.isUp && daemon.fullCapture;
        if (!daemon.lastStatusAt || d.main_->now() - *daemon.lastStatusAt >= serviceStaleAfter) {
          d.update("service", State::failed, "not answering",
                   "Velmora's background service is not running. Install the Velmora package "
                   "again; that restarts it.");
        } else if (run->connected && !run->capturing) {
          std::string detail = "running, but it has not taken over this computer's traffic";
          if (daemon.lastError) detail += " (" + *daemon.lastError + ")";
          d.update("service", State::failed, detail,
                   "Velmora's background service did not start the tunnel. Click Disconnect, then "
                   "Connect. If it repeats, install the Velmora package again.");
        } else if (run->capturing) {
          d.update("service", State::passed,
                   "running, tunnel " + (daemon.utun.empty() ? std::string("up") : daemon.utun) +
                       ", DNS " + (daemon.dns ? "on" : "off"));
        } else {
          d.update("service", State::passed, "running, idle");
        }
        run->network(d);
      }));
}

void Diagnostics::Run::network(Diagnostics& d) {
  d.update("network", State::running);
  struct Found {
    std::optional<DiagnosticsPath> path;
    std::vector<std::string> addresses;
  };
  const auto env = &d.env_;
  d.work_->async(
      [env,
       done = onMainWith<Found>([run = shared_from_this()](Diagnostics& d, Found found) {
         run->otherTunnels = otherTunnelLines(found.addresses, run->daemon.utun);
         const std::string wifi = wifiText(d.model_().wifiLink);
         if (found.path && !found.path->satisfied) {
           run->pathReason = found.path->reason;
           const std::string detail =
               "the system reports no usable connection (" + run->pathReason + "); " + wifi;
           if (run->capturing) {
             run->offlineWhileCapturing = true;
             d.update("network", State::failed, detail,
                      conflictAdvice(run->pathReason, run->otherTunnels));
           } else {
             d.update(
                 "network", State::warning, detail,
                 "This computer has no internet connection of its own right now. That is fine if "
                 "the iPhone will be its only connection.");
           }
         } else if (!run->otherTunnels.empty()) {
           const std::string list = joinedList(run->otherTunnels);
           d.update("network", State::warning, "online; " + wifi + "; other tunnel: " + list,
                    "another VPN or network filter is active (" + list +
                        "). If Velmora stops passing traffic, turn that one off.");
         } else {
           d.update("network", State::passed, "online; " + wifi);
         }
         if (!run->forwarding) {
           run->skip(d, {"port", "link", "cellular", "capture", "dns", "internet"},
                     notConnectedDetail);
           d.finish(run);
           return;
         }
         run->port_(d);
       })] {
        Found found;
        if (env->currentPath) found.path = env->currentPath();
        if (env->ipv4Addresses) found.addresses = env->ipv4Addresses();
        done(std::move(found));
      });
}

void Diagnostics::Run::port_(Diagnostics& d) {
  d.update("port", State::running);
  if (plainForwarding) {
    d.update("port", State::skipped, notUsedDetail);
    d.update("link", State::running);
    if (!connected) {
      d.update("link", State::failed, "waiting for the iPhone",
               "The iPhone is not connected. On the iPhone, open Skiffline and tap Start "
               "Quayline.");
      skip(d, {"cellular", "capture", "dns", "internet"}, needsLinkDetail);
      d.finish(shared_from_this());
      return;
    }
    d.update("link", State::passed, "connected");
    cellular(d);
    return;
  }
  const std::int64_t before = counter();
  const std::string portText = std::to_string(port);
  d.env_.tcpConnects(
      localHost, port, portTimeout, d.work_,
      [run = shared_from_this(), before, portText, work = d.work_](bool listening) {
        work->after(
            portCounterWait, run->onMain([run, before, portText, listening](Diagnostics& d) {
              const bool grew = run->counter() > before;
              if (run->connected && !listening) {
                d.update("port", State::failed, "nothing is listening on port " + portText,
                         "Velmora could not open its local port " + portText +
                             ". Click Disconnect, then Connect.");
              } else if (!listening) {
                d.update("port", State::passed,
                         "port " + portText + " opens once the iPhone is connected");
              } else if (grew) {
                d.update("port", State::passed, "port " + portText + " belongs to Velmora");
              } else {
                d.update("port", State::failed, "something else answered on port " + portText,
                         "Another app on this computer is answering on port " + portText +
                             ", so this computer's traffic never reaches Velmora. If Skiffline "
                             "is open on this computer, quit it: Skiffline runs on the iPhone.");
              }
              run->link(d);
            }));
      });
}

void Diagnostics::Run::link(Diagnostics& d) {
  d.update("link", State::running);
  // One of the probe's answer and the guard delivers; the other finds the flag set.
  auto delivered = std::make_shared<std::atomic<bool>>(false);
  auto deliver = onMainWith<std::vector<MuxChannelProbeResult>>(
      [run = shared_from_this()](Diagnostics& d, std::vector<MuxChannelProbeResult> results) {
        std::vector<const MuxChannelProbeResult*> answering;
        for (const auto& result : results) {
          if (answered(result)) answering.push_back(&result);
        }
        if (answering.empty()) {
          d.update("link", State::failed,
                   run->connected ? "the iPhone stopped answering" : "waiting for the iPhone",
                   "The iPhone is not connected. On the iPhone, open Skiffline, tap Start "
                   "Quayline, and keep Skiffline on screen. For the hotspot method, scan the "
                   "code this computer shows.");
          run->skip(d, {"cellular", "capture", "dns", "internet"}, needsLinkDetail);
          d.finish(run);
          return;
        }
        const MuxChannelProbeResult* best = answering.front();
        for (const auto* result : answering) {
          if (result->elapsed < best->elapsed) best = result;
        }
        std::string detail = "the iPhone answered in " +
                             std::to_string(static_cast<std::int64_t>(best->elapsed * 1000.0)) +
                             " ms";
        State state = State::passed;
        std::string advice;
        if (const auto* status = std::get_if<MuxChannelProbeResult::Status>(&best->outcome)) {
          if (cellularFlag(status->line) == false) {
            detail += ", but it reports no cellular connection";
            state = State::warning;
            advice =
                "the iPhone says cellular data is not available. Check Settings > Cellular on "
                "the iPhone, and the signal.";
          }
        }
        if (answering.size() < results.size()) {
          detail += " (" + std::to_string(answering.size()) + " of " +
                    std::to_string(results.size()) + " channels)";
        }
        d.update("link", state, detail, advice);
        run->cellular(d);
      });
  auto guard = std::make_shared<TimerHandle>();
  auto once = [delivered, deliver, guard](std::vector<MuxChannelProbeResult> results) {
    if (delivered->exchange(true)) return;
    guard->cancel();
    deliver(std::move(results));
  };
  *guard = d.work_->after(linkGuard, [once] { once({}); });
  if (!forwarder) {
    // Between reconnect attempts a multiplexing transport has no forwarder: no channel
    // can answer.
    once({});
    return;
  }
  forwarder->probeChannels(linkTimeout, once);
}

std::function<void(ProbeOutcome)> Diagnostics::Run::probeStep(
    const char* id, std::string okText, std::function<std::string(const Run&)> advice,
    void (Run::*next)(Diagnostics&)) {
  return onMainWith<ProbeOutcome>(
      [run = shared_from_this(), id, okText, advice, next](Diagnostics& d, ProbeOutcome outcome) {
        if (outcome.isOk()) {
          d.update(id, State::passed, okText + std::to_string(outcome.ms()) + " ms");
        } else {
          d.update(id, State::failed, outcome.summary(), advice(*run));
        }
        ((*run).*next)(d);
      });
}

void Diagnostics::Run::cellular(Diagnostics& d) {
  d.update("cellular", State::running);
  auto done = probeStep(
      "cellular", "a test page loaded through the iPhone in ",
      [](const Run&) {
        return "The iPhone is connected but cannot reach the internet over cellular. On the "
               "iPhone, "
               "check that Cellular Data is on, there is signal, and Skiffline is on screen.";
      },
      &Run::capture);
  if (port == 0) {
    done(ProbeOutcome::failed("connect-local", "bad port", 0));
    return;
  }
  d.env_.proxiedProbe(port, cellularTimeout, d.work_, done);
}

void Diagnostics::Run::capture(Diagnostics& d) {
  d.update("capture", State::running);
  if (!capturing) {
    d.update("capture", State::failed, "the tunnel is not up",
             "Velmora's background service has not taken over this computer's traffic. Click "
             "Disconnect, then Connect.");
    dns(d);
    return;
  }
  const std::int64_t before = counter();
  d.env_.systemProbeReply(
      captureTimeout, d.work_,
      onMainWith<bool>([run = shared_from_this(), before](Diagnostics& d, bool marker) {
        if (marker) {
          run->capturePassed = true;
          d.update("capture", State::passed,
                   "a connection made the normal way came back from the iPhone");
        } else if (run->forwarder && run->counter() > before) {
          run->capturePassed = true;
          d.update("capture", State::passed, "a connection made the normal way reached Velmora");
        } else {
          const bool conflict = run->offlineWhileCapturing || !run->otherTunnels.empty();
          d.update("capture", State::failed, "connections made the normal way do not reach Velmora",
                   conflict ? conflictAdvice(run->pathReason, run->otherTunnels)
                            : "The system is not sending this computer's traffic into Velmora. "
                              "Another VPN, firewall or web-protection tool is the usual cause. "
                              "Turn it off, then connect again.");
        }
        run->dns(d);
      }));
}

void Diagnostics::Run::dns(Diagnostics& d) {
  d.update("dns", State::running);
  d.env_.dnsProbe(dnsTimeout, d.work_,
                  probeStep(
                      "dns", "answered in ",
                      [](const Run& run) {
                        return run.capturePassed ? "Website names are not being looked up. Click "
                                                   "Disconnect, then Connect. If it "
                                                   "repeats, send the report to support."
                                                 : "Website names cannot be looked up because "
                                                   "this computer's traffic is not reaching "
                                                   "Velmora (see the step above).";
                      },
                      &Run::internet));
}

void Diagnostics::Run::internet(Diagnostics& d) {
  d.update("internet", State::running);
  d.env_.directProbe(
      internetTimeout, d.work_,
      probeStep(
          "internet", "a test page loaded in ",
          [](const Run&) {
            return "The pieces answer one by one, but an ordinary request still fails. Click "
                   "Disconnect, then Connect, and send the report to support if it repeats.";
          },
          &Run::end));
}

void Diagnostics::Run::end(Diagnostics& d) {
  d.finish(shared_from_this());
}

Diagnostics::Diagnostics(std::shared_ptr<MainQueue> main, DiagnosticsEnvironment environment,
                         std::shared_ptr<Clock> clock)
    : main_(std::move(main)),
      env_(withFallbacks(std::move(environment))),
      work_(SerialQueue::create(workQueueLabel, SerialQueue::Kind::dedicated, std::move(clock))),
      steps_(DiagnosticStep::initialSteps()) {}

std::shared_ptr<Diagnostics> Diagnostics::create(std::shared_ptr<MainQueue> main,
                                                 DiagnosticsEnvironment environment,
                                                 std::shared_ptr<Clock> clock) {
  return std::shared_ptr<Diagnostics>(
      new Diagnostics(std::move(main), std::move(environment), std::move(clock)));
}

void Diagnostics::configureShared(std::shared_ptr<MainQueue> main,
                                  DiagnosticsEnvironment environment) {
  std::lock_guard lock(sharedMutex);
  sharedMain = std::move(main);
  sharedEnvironment = std::move(environment);
}

std::shared_ptr<Diagnostics> Diagnostics::shared() {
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
  model_ = std::move(model);
  publish();
  const DiagnosticsModelValues values = model_();
  auto run = std::make_shared<Run>();
  run->owner = weak_from_this();
  run->port = AppModel::proxyPortFromText(values.portText);
  run->forwarding = values.isForwarding;
  run->connected = values.isForwarding && values.transportReady;
  run->forwarder = values.forwarder;
  run->plainForwarding = !values.forwarder && values.transportMode == plainForwardingMode;
  main_->async([run] {
    if (auto d = run->owner.lock()) run->service(*d);
  });
}

void Diagnostics::update(std::string_view id, DiagnosticStep::State state, std::string detail,
                         std::string advice) {
  for (auto& step : steps_) {
    if (step.id != id) continue;
    step.state = state;
    step.detail = std::move(detail);
    step.advice = std::move(advice);
    publish();
    return;
  }
}

void Diagnostics::finish(const std::shared_ptr<Run>& run) {
  summary_ = makeSummary(steps_);
  publish();
  const DiagnosticsModelValues values = model_();
  const auto header =
      reportHeader(env_.version, env_.build, env_.systemVersion, values,
                   env_.wallClock ? env_.wallClock() : std::chrono::system_clock::now());
  const auto env = &env_;
  work_->async(
      [env,
       done = run->onMainWith<std::vector<std::string>>(
           [header, secrets = values.secrets](Diagnostics& d, std::vector<std::string> snapshot) {
             d.report_ = hideSecrets(makeReport(d.steps_, d.summary_, header, snapshot), secrets);
             d.publish();
             if (d.env_.log) {
               std::size_t start = 0;
               while (start <= d.report_.size()) {
                 const std::size_t end = d.report_.find('\n', start);
                 const std::size_t stop = end == std::string::npos ? d.report_.size() : end;
                 if (stop > start) {
                   d.env_.log(logPrefix + d.report_.substr(start, stop - start));
                 }
                 start = stop + 1;
               }
             }
             d.running_ = false;
             d.publish();
           })] { done(env->snapshotLines ? env->snapshotLines() : std::vector<std::string>{}); });
}

void Diagnostics::copyReport() {
  if (env_.copyText) env_.copyText(report_);
}

Diagnostics::Subscription Diagnostics::addObserver(std::function<void()> observer) {
  auto held = std::make_shared<std::function<void()>>(std::move(observer));
  observers_.push_back(held);
  return held;
}

void Diagnostics::publish() {
  std::erase_if(observers_, [](const auto& weak) { return weak.expired(); });
  const auto observers = observers_;
  for (const auto& weak : observers) {
    if (const auto observer = weak.lock()) (*observer)();
  }
}

}  // namespace velmora
