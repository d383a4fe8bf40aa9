#pragma once
// The diagnostics over the machine's own checks in a ConnectionWorld: the real daemon,
// the fake usbmuxd, the test peer, and a test DNS-over-HTTPS resolver on the daemon's
// default upstream address (9.9.9.9, held by this namespace so that its answers do not
// depend on the capture routes), trusted through a private CA bundle mounted over the
// system's. Root only; create it first thing (it enters the namespaces).
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/connection/daemon/DaemonTunnelController.h"
#include "app/health/Diagnostics.h"
#include "tests/connection/ConnectionWorld.h"
#include "tests/daemon/dns/peer/TestDoHServer.h"

namespace velmora::testing {

class DiagnosticsRealWorld {
 public:
  DiagnosticsRealWorld();
  ~DiagnosticsRealWorld();

  // Empty when everything is up; otherwise why not ("skip: ..." without root).
  const std::string& failure() const { return failure_; }

  // The diagnostics with a daemon client of their own; made on first use.
  void makeDiagnostics();
  // Connect and wait until both the daemon and the diagnostics' client see the tunnel up.
  bool connectAndWaitUp();
  // One whole run; the steps at its end.
  std::vector<DiagnosticStep> run(std::chrono::seconds limit = std::chrono::seconds(90));

  std::string report();
  std::string summary();
  std::vector<std::string> log();
  // Per step, the time from the run's start to its result.
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> stepTimes() const;
  std::chrono::steady_clock::duration took() const { return took_; }

  modeltest::ConnectionWorld world;
  std::unique_ptr<testpeer::TestDoHServer> doh;
  std::shared_ptr<DaemonTunnelController> client;
  std::shared_ptr<Diagnostics> diagnostics;

 private:
  bool startResolver();

  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::duration>> stepTimes_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration took_{};
  Diagnostics::Subscription recorder_;
};

}  // namespace velmora::testing
