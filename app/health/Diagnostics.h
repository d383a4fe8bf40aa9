#pragma once
// Diagnostics: the user-run check of the connection, eight steps in the order traffic
// meets them, each explained in plain words, then a one-sentence summary and a report.
//
// Owner: the process (Diagnostics::shared()) or a test. Queue: every public call, every
// published change and the observers run on the main queue; connections, timers and
// blocking reads run on the work queue "com.velmora.diagnostics" (dedicated: the network
// snapshot blocks it for seconds). Everything the checks touch outside this object comes
// in through DiagnosticsEnvironment and the model reader, so whole runs play under a
// manual clock. The steps are one table of key, title and check (DiagnosticsRun.h), run in
// its order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/health/DiagnosticStep.h"
#include "app/health/ProbeOutcome.h"
#include "app/mux/MuxChannelProbeResult.h"
#include "platform/Clock.h"
#include "platform/MainQueue.h"
#include "platform/SerialQueue.h"

namespace velmora {

class MuxForwarder;
struct DiagnosticsRun;

// The local proxy as the checks see it: its accepted-connection counter and its channel
// probe. The completion runs exactly once, on any thread.
class DiagnosticsForwarder {
 public:
  using ProbeCompletion = std::function<void(std::vector<MuxChannelProbeResult>)>;
  virtual ~DiagnosticsForwarder() = default;
  virtual std::int64_t totalConnections() const = 0;
  virtual void probeChannels(double timeout, ProbeCompletion completion) = 0;
};

// Holds `forwarder` for as long as the returned object lives, so a probe that has been
// asked for always has a forwarder to run on.
std::shared_ptr<DiagnosticsForwarder> diagnosticsForwarder(std::shared_ptr<MuxForwarder> forwarder);

// What a run reads of the application model, on the main queue.
struct DiagnosticsModelValues {
  std::string portText = "1082";
  bool isForwarding = false;
  bool transportReady = false;
  std::string transportMode = "usbMux";  // the mode's text value
  std::string wifiLink = "regular";      // "none", "regular" or "hotspot"
  // None for plain forwarding, and for a multiplexing transport between reconnects.
  std::shared_ptr<DiagnosticsForwarder> forwarder;
  // Texts that must never reach the report or the log (the pairing code, its token).
  std::vector<std::string> secrets;
};

// What a run reads of the daemon client, on the main queue.
struct DiagnosticsDaemonValues {
  std::optional<std::chrono::steady_clock::time_point> lastStatusAt;
  bool isUp = false;
  bool fullCapture = false;
  std::string utun;
  bool dns = false;
  std::optional<std::string> lastError;
};

// The system's default path as the network step needs it.
struct DiagnosticsPath {
  bool satisfied = false;
  std::string reason;  // the unsatisfied reason's name; empty when satisfied
};

// The seams of the checks. Operations that take a queue start there and complete there.
struct DiagnosticsEnvironment {
  using Queue = std::shared_ptr<SerialQueue>;
  using BoolCompletion = std::function<void(bool)>;
  using ProbeCompletion = std::function<void(ProbeOutcome)>;

  std::function<DiagnosticsDaemonValues()> daemon;
  // Blocking, called on the work queue.
  std::function<std::optional<DiagnosticsPath>()> currentPath;
  std::function<std::vector<std::string>()> ipv4Addresses;
  std::function<std::vector<std::string>()> snapshotLines;
  std::function<void(const std::string& host, int port, double timeout, const Queue&,
                     BoolCompletion)>
      tcpConnects;
  std::function<void(double timeout, const Queue&, BoolCompletion)> systemProbeReply;
  // A probe through the local proxy at `port` (never 0) to the check host.
  std::function<void(std::uint16_t port, double timeout, const Queue&, ProbeCompletion)>
      proxiedProbe;
  // A probe to the check host made the ordinary way.
  std::function<void(double timeout, const Queue&, ProbeCompletion)> directProbe;
  std::function<void(double timeout, const Queue&, ProbeCompletion)> dnsProbe;
  // One finished log line; appLog by default.
  std::function<void(std::string_view)> log;
  // Replaces the clipboard's contents with the text.
  std::function<void(const std::string&)> copyText;
  std::function<std::chrono::system_clock::time_point()> wallClock;
  // The report's version line.
  std::optional<std::string> version;
  std::optional<std::string> build;
  std::string systemVersion;

  // The machine's own: the connection checks on the platform's Connection, the HTTP and
  // DNS probes, the network snapshot, appLog, the system clock and the application's
  // versions. The daemon reader and the clipboard stay for the application to fill.
  static DiagnosticsEnvironment standard();
};

class Diagnostics : public std::enable_shared_from_this<Diagnostics> {
 public:
  using ModelReader = std::function<DiagnosticsModelValues()>;

  static constexpr const char* workQueueLabel = "com.velmora.diagnostics";
  static constexpr const char* logPrefix = "[Diagnose] ";
  static constexpr std::uint16_t defaultPort = 1082;
  static constexpr const char* notConnectedDetail = "not connected";
  static constexpr const char* needsLinkDetail = "needs the iPhone connection";
  static constexpr const char* notUsedDetail = "not used by this connection type";
  // The transport mode that forwards plain TCP and has no local proxy port.
  static constexpr const char* plainForwardingMode = "usb";
  static constexpr const char* checkingText = "Checking each part of the connection\u2026";

  // `clock` replaces the steady clock of the work queue (tests).
  static std::shared_ptr<Diagnostics> create(std::shared_ptr<MainQueue> main,
                                             DiagnosticsEnvironment environment,
                                             std::shared_ptr<Clock> clock = nullptr);
  // The process-wide instance, made on first use from the environment given to
  // configureShared (which must come first).
  static std::shared_ptr<Diagnostics> shared();
  static void configureShared(std::shared_ptr<MainQueue> main, DiagnosticsEnvironment environment);

  // Main queue. Starts a run unless one is running.
  void runAll(ModelReader model);
  // Main queue. Sets the first step with that id; no effect for an unknown id.
  void update(std::string_view id, DiagnosticStep::State state, std::string detail = {},
              std::string advice = {});
  // Main queue. Puts the current report on the clipboard.
  void copyReport();

  // Main queue: the published values.
  const std::vector<DiagnosticStep>& steps() const { return steps_; }
  bool running() const { return running_; }
  const std::string& summary() const { return summary_; }
  const std::string& report() const { return report_; }
  // Main queue; `observer` runs on the main queue after every published change, for as
  // long as the returned subscription is held.
  using Subscription = std::shared_ptr<void>;
  [[nodiscard]] Subscription addObserver(std::function<void()> observer);

  const std::shared_ptr<SerialQueue>& work() const { return work_; }

  // Pure rules of the checks.
  static std::vector<std::string> otherTunnelLines(const std::vector<std::string>& lines,
                                                   const std::string& ownInterface);
  static std::optional<bool> cellularFlag(const std::string& line);
  static std::string conflictAdvice(const std::string& reason,
                                    const std::vector<std::string>& otherTunnels);
  static std::string makeSummary(const std::vector<DiagnosticStep>& steps);
  static std::string makeReport(const std::vector<DiagnosticStep>& steps,
                                const std::string& summary, const std::vector<std::string>& header,
                                const std::vector<std::string>& snapshot);
  // The three header lines of the report.
  static std::vector<std::string> reportHeader(const std::optional<std::string>& version,
                                               const std::optional<std::string>& build,
                                               const std::string& systemVersion,
                                               const DiagnosticsModelValues& model,
                                               std::chrono::system_clock::time_point now);
  // "2026-12-19T04:35:07Z".
  static std::string iso8601(std::chrono::system_clock::time_point when);
  // `text` with every non-empty secret replaced by "[hidden]".
  static std::string hideSecrets(std::string text, const std::vector<std::string>& secrets);

 private:
  Diagnostics(std::shared_ptr<MainQueue> main, DiagnosticsEnvironment environment,
              std::shared_ptr<Clock> clock);
  void publish();
  // The runner: sets the step at `index` of the table running and starts its check; its
  // result starts the next one, or skips the rest and finishes.
  void startStep(const std::shared_ptr<DiagnosticsRun>& run, std::size_t index);
  void finish(const std::shared_ptr<DiagnosticsRun>& run);

  const std::shared_ptr<MainQueue> main_;
  const std::shared_ptr<const DiagnosticsEnvironment> env_;
  const std::shared_ptr<SerialQueue> work_;
  std::vector<DiagnosticStep> steps_;
  bool running_ = false;
  std::string summary_;
  std::string report_;
  std::vector<std::weak_ptr<std::function<void()>>> observers_;
};

// The connection checks on the platform's Connection. Both start on `queue`, complete
// there exactly once and cancel their connection when they deliver.
// True once a TCP connection to host:port is ready; false when it waits, fails or the
// timeout passes first, and at once for a port outside 1...65535.
void tcpConnects(const std::string& host, int port, double timeout,
                 const std::shared_ptr<SerialQueue>& queue, std::function<void(bool)> completion);
// True when a connection to the probe destination, made the ordinary way (so only the
// capture can carry it), reads back a line that begins with "QX-PROBE".
void systemProbeReply(double timeout, const std::shared_ptr<SerialQueue>& queue,
                      std::function<void(bool)> completion);

}  // namespace velmora
