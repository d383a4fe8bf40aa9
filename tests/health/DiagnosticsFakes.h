#pragma once
// A scripted world for whole diagnostics runs under a manual clock: the daemon's last
// status, the path and addresses, a forwarder whose counter and channel answers are set
// per case, and checks and probes that answer after a delay or only at their timeout.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/health/Diagnostics.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"

namespace velmora::testing {

using namespace std::chrono_literals;

inline std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// The step with that key in `steps`; a failure of the case when there is none.
inline DiagnosticStep stepIn(const std::vector<DiagnosticStep>& steps, std::string_view id) {
  for (const auto& step : steps) {
    if (step.id == id) return step;
  }
  ADD_FAILURE() << "no step " << id;
  return {};
}

// A check's scripted answer: `value` after `delay`, or, without a value, the check's own
// timeout result once its timeout has passed.
template <class T>
struct Scripted {
  std::optional<T> value;
  std::chrono::nanoseconds delay = 20ms;
};

class FakeForwarder : public DiagnosticsForwarder {
 public:
  std::int64_t totalConnections() const override { return counter.load(); }
  void probeChannels(double, ProbeCompletion completion) override {
    ++probes;
    if (dropProbe) return;  // the forwarder went away before the probe ran
    queue->after(probeDelay, [this, completion] { completion(results); });
  }

  std::shared_ptr<SerialQueue> queue;
  std::atomic<std::int64_t> counter{0};
  std::vector<MuxChannelProbeResult> results;
  std::chrono::nanoseconds probeDelay = 50ms;
  bool dropProbe = false;
  std::atomic<int> probes{0};
};

struct DiagnosticsWorld {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> mainSerial =
      SerialQueue::create("test.main", SerialQueue::Kind::dedicated, clock);
  std::shared_ptr<MainQueue> main = makeSerialMainQueue(mainSerial);
  std::shared_ptr<SerialQueue> forwarderQueue =
      SerialQueue::create("test.forwarder", SerialQueue::Kind::dedicated, clock);
  std::shared_ptr<FakeForwarder> forwarder = std::make_shared<FakeForwarder>();

  // Model.
  DiagnosticsModelValues model;
  bool withForwarder = true;
  // Daemon: its last status this long before the service step reads it; none = never.
  std::optional<std::chrono::nanoseconds> statusAge = 500ms;
  DiagnosticsDaemonValues daemon;
  // Network.
  std::optional<DiagnosticsPath> path = DiagnosticsPath{true, ""};
  std::vector<std::string> addresses{"lo 127.0.0.1/8", "eth0 192.168.1.20/24"};
  // Checks.
  Scripted<bool> listening{true};
  bool connectionReachesForwarder = true;  // a connection to the port is counted
  Scripted<bool> marker{true};
  bool captureReachesForwarder = false;  // the capture check's connection is counted
  Scripted<ProbeOutcome> cellular{ProbeOutcome::ok(120)};
  Scripted<ProbeOutcome> dns{ProbeOutcome::ok(30)};
  Scripted<ProbeOutcome> internet{ProbeOutcome::ok(150)};
  std::vector<std::string> snapshot{"default path: satisfied", "IPv4 addresses: lo 127.0.0.1/8"};
  std::chrono::system_clock::time_point wallTime =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 4h + 35min + 7s;

  std::mutex logMutex;
  std::vector<std::string> logLines;
  std::string clipboard;
  std::vector<int> tcpPorts;  // ports tcpConnects was asked for
  std::shared_ptr<Diagnostics> diagnostics;
  // (step id, state) in the order the main queue published them.
  std::vector<std::pair<std::string, DiagnosticStep::State>> transitions;
  // Simulated time at which each step reached its result.
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> finishedAt;
  std::chrono::steady_clock::time_point started;
  std::map<std::string, DiagnosticStep::State> lastState;

  Diagnostics::Subscription recorder;
  bool serialMain = true;

  // `mainQueue` replaces the serial main queue (the Qt one, for the window).
  explicit DiagnosticsWorld(std::shared_ptr<MainQueue> mainQueue = nullptr) {
    if (mainQueue) {
      main = std::move(mainQueue);
      serialMain = false;
    }
    forwarder->queue = forwarderQueue;
    daemon.isUp = true;
    daemon.fullCapture = true;
    daemon.utun = "utun7";
    daemon.dns = true;
    model.isForwarding = true;
    model.transportReady = true;
    forwarder->results = {{0, MuxChannelProbeResult::Status{"QX-PROBE v1 cell=up"}, 0.042}};
  }

  template <class T>
  static void answer(const Scripted<T>& script, double timeout, T onTimeout,
                     const std::shared_ptr<SerialQueue>& queue, std::function<void(T)> completion,
                     std::function<void()> before = {}) {
    const auto delay = script.value ? script.delay : seconds(timeout);
    const T value = script.value ? *script.value : onTimeout;
    queue->after(delay, [value, completion, before] {
      if (before) before();
      completion(value);
    });
  }

  DiagnosticsEnvironment environment() {
    DiagnosticsEnvironment env;
    env.daemon = [this] {
      DiagnosticsDaemonValues values = daemon;
      if (statusAge) values.lastStatusAt = main->now() - *statusAge;
      return values;
    };
    env.currentPath = [this] { return path; };
    env.ipv4Addresses = [this] { return addresses; };
    env.snapshotLines = [this] { return snapshot; };
    env.tcpConnects = [this](const std::string&, int port, double timeout,
                             const DiagnosticsEnvironment::Queue& queue,
                             std::function<void(bool)> completion) {
      tcpPorts.push_back(port);
      if (port < 1 || port > 65535) {
        queue->async([completion] { completion(false); });
        return;
      }
      answer<bool>(listening, timeout, false, queue, completion, [this] {
        if (listening.value == true && connectionReachesForwarder) ++forwarder->counter;
      });
    };
    env.systemProbeReply = [this](double timeout, const DiagnosticsEnvironment::Queue& queue,
                                  std::function<void(bool)> completion) {
      answer<bool>(marker, timeout, false, queue, completion, [this] {
        if (captureReachesForwarder) ++forwarder->counter;
      });
    };
    const auto probe = [](Scripted<ProbeOutcome>* script, const char* stage) {
      return [script, stage](double timeout, const DiagnosticsEnvironment::Queue& queue,
                             DiagnosticsEnvironment::ProbeCompletion completion) {
        answer<ProbeOutcome>(
            *script, timeout,
            ProbeOutcome::failed(stage, "timeout", static_cast<std::int64_t>(timeout * 1000)),
            queue, completion);
      };
    };
    env.proxiedProbe = [p = probe(&cellular, "socks-reply")](
                           std::uint16_t, double timeout, const DiagnosticsEnvironment::Queue& q,
                           DiagnosticsEnvironment::ProbeCompletion c) { p(timeout, q, c); };
    env.dnsProbe = probe(&dns, "dns-proxy");
    env.directProbe = probe(&internet, "dns-or-connect");
    env.log = [this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    };
    env.copyText = [this](const std::string& text) { clipboard = text; };
    env.wallClock = [this] { return wallTime; };
    env.version = "1.4.2";
    env.build = "77";
    env.systemVersion = "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))";
    return env;
  }

  Diagnostics::ModelReader reader() {
    return [this] {
      DiagnosticsModelValues values = model;
      values.forwarder = withForwarder ? forwarder : nullptr;
      return values;
    };
  }

  void create() {
    diagnostics = Diagnostics::create(main, environment(), clock);
    if (serialMain) {
      mainSerial->sync([this] { record(); });
    } else {
      record();  // the caller runs the main queue
    }
  }

  // Call on the main queue.
  void record() {
    recorder = diagnostics->addObserver([this] {
      for (const auto& step : diagnostics->steps()) {
        auto& last = lastState[step.id];
        if (last == step.state) continue;
        last = step.state;
        transitions.emplace_back(step.id, step.state);
        if (step.state != DiagnosticStep::State::running &&
            step.state != DiagnosticStep::State::pending) {
          finishedAt.emplace_back(step.id, clock->now() - started);
        }
      }
    });
  }

  // Lets every queue run what is due, a few hops deep.
  void settle() {
    for (int i = 0; i < 4; ++i) {
      mainSerial->sync([] {});
      diagnostics->work()->sync([] {});
      forwarderQueue->sync([] {});
    }
  }

  bool isRunning() {
    return mainSerial->sync([this] { return diagnostics->running(); });
  }

  // Starts a run and moves the clock until it ends; returns the simulated time it took.
  std::chrono::nanoseconds run(std::chrono::nanoseconds limit = 120s) {
    start();
    return finishRun(limit);
  }

  // Starts a run without moving the clock.
  void start() {
    if (!diagnostics) create();
    mainSerial->sync([this] {
      transitions.clear();
      finishedAt.clear();
      started = clock->now();
      diagnostics->runAll(reader());
    });
  }

  std::chrono::nanoseconds finishRun(std::chrono::nanoseconds limit = 120s) {
    settle();
    while (isRunning() && clock->now() - started < limit) {
      clock->advance(10ms);
      settle();
    }
    return clock->now() - started;
  }

  std::vector<DiagnosticStep> steps() {
    return mainSerial->sync([this] { return diagnostics->steps(); });
  }
  DiagnosticStep step(std::string_view id) { return stepIn(steps(), id); }
  std::string summary() {
    return mainSerial->sync([this] { return diagnostics->summary(); });
  }
  std::string report() {
    return mainSerial->sync([this] { return diagnostics->report(); });
  }
  std::optional<std::chrono::nanoseconds> finishTime(const std::string& id) {
    for (const auto& [step, at] : finishedAt) {
      if (step == id) return at;
    }
    return std::nullopt;
  }
};

}  // namespace velmora::testing
