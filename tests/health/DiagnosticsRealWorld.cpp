/*
 * Builds the surroundings for whole diagnostics runs and drives them from the test thread. The
 * constructor checks the connection world, starts the resolver and sets the check host in that
 * order, and stops at the first problem, which it keeps in failure_. connectAndWaitUp and run
 * create the diagnostics if needed, while report and summary need them to exist already. The
 * client, the diagnostics and the observer are created, used and released on the world's main
 * queue; the log and the step times are shared between threads under mutex_.
 */
#include "tests/health/DiagnosticsRealWorld.h"

#include <sys/stat.h>

#include "app/health/CaptivePortalHost.h"
#include "app/health/DiagnosticsSources.h"
#include "tests/daemon/dns/peer/TestCertificates.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::testing {
namespace {

constexpr const char* certDir = "/tmp/velmora-doh";

}  // namespace

DiagnosticsRealWorld::DiagnosticsRealWorld() {
  failure_ = world.failure();
  // Nothing more may be set up after a failed world: startResolver adds an address and mounts over
  // a system file, which belongs only inside the private namespaces.
  if (!failure_.empty()) return;
  if (!startResolver()) {
    failure_ = "the test resolver does not start";
    return;
  }
  if (!CaptivePortalHost::set(*CaptivePortalHost::make(modeltest::ConnectionWorld::webServer))) {
    failure_ = "the check host is refused";
  }
}

DiagnosticsRealWorld::~DiagnosticsRealWorld() {
  // The main queue can be missing when the world failed early, and then makeDiagnostics was not
  // used.
  if (!world.main) return;
  world.main->sync([&] {
    // Released in reverse order of creation: the observer uses the diagnostics, and they read the
    // client.
    recorder_.reset();
    diagnostics.reset();
    client.reset();
  });
}

bool DiagnosticsRealWorld::startResolver() {
  const std::string ip = testsupport::ipTool();
  if (!testsupport::run({ip, "addr", "add", "9.9.9.9/32", "dev", "lo"})) return false;
  ::mkdir(certDir, 0700);
  // The certificate helpers return an error text, so empty means success. The CA comes first
  // because it signs the server certificate.
  if (!testpeer::makeTestCA(certDir, "ca").empty()) return false;
  if (!testpeer::issueServerCertificate(certDir, "ca", "dns.quad9.net", "server").empty()) {
    return false;
  }
  if (!testsupport::run({"mount", "--bind", std::string(certDir) + "/ca.pem",
                         "/etc/ssl/certs/ca-certificates.crt"})) {
    return false;
  }
  std::string error;
  doh = testpeer::TestDoHServer::start("9.9.9.9", 443, std::string(certDir) + "/server.pem",
                                       std::string(certDir) + "/server.key", &error);
  return doh != nullptr;
}

void DiagnosticsRealWorld::makeDiagnostics() {
  // A second call keeps the existing objects, so a case may call this before connectAndWaitUp and
  // run, which call it again.
  if (diagnostics) return;
  world.main->sync([&] {
    client = DaemonTunnelController::create(world.mainQueue, DaemonTunnelController::Options{});
    DiagnosticsEnvironment environment = DiagnosticsEnvironment::standard();
    // Only the daemon reader and the log sink are replaced; the other checks stay the standard
    // ones.
    environment.daemon = diagnosticsDaemonReader(client);
    environment.log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    diagnostics = Diagnostics::create(world.mainQueue, std::move(environment));
    recorder_ = diagnostics->addObserver([this] {
      std::lock_guard lock(mutex_);
      for (const auto& step : diagnostics->steps()) {
        if (step.state == DiagnosticStep::State::pending ||
            step.state == DiagnosticStep::State::running) {
          continue;
        }
        const bool known = std::any_of(stepTimes_.begin(), stepTimes_.end(),
                                       [&](const auto& entry) { return entry.first == step.id; });
        // The observer goes through all steps at each change, so only the first sighting of a
        // result is stored and later calls do not move its time.
        if (!known) stepTimes_.emplace_back(step.id, std::chrono::steady_clock::now() - started_);
      }
    });
  });
}

bool DiagnosticsRealWorld::connectAndWaitUp() {
  makeDiagnostics();
  world.onMain([](AppModel& m) { m.connect(); });
  if (!world.waitPhase("up")) return false;
  return waitUntil([&] { return world.main->sync([&] { return client->isUp(); }); },
                   std::chrono::seconds(10));
}

std::vector<DiagnosticStep> DiagnosticsRealWorld::run(std::chrono::seconds limit) {
  makeDiagnostics();
  world.main->sync([&] {
    {
      // The inner block gives the lock back before runAll. The observer takes the same mutex,
      // which is not recursive, so being notified from inside runAll would otherwise deadlock.
      std::lock_guard lock(mutex_);
      stepTimes_.clear();
      started_ = std::chrono::steady_clock::now();
    }
    diagnostics->runAll(diagnosticsModelReader(world.model));
  });
  // The result of the wait is ignored: at the limit the steps are returned as they stand, and some
  // may still be pending or running.
  waitUntil([&] { return !world.main->sync([&] { return diagnostics->running(); }); }, limit);
  took_ = std::chrono::steady_clock::now() - started_;
  return world.main->sync([&] { return diagnostics->steps(); });
}

std::string DiagnosticsRealWorld::report() {
  return world.main->sync([&] { return diagnostics->report(); });
}

std::string DiagnosticsRealWorld::summary() {
  return world.main->sync([&] { return diagnostics->summary(); });
}

std::vector<std::string> DiagnosticsRealWorld::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::pair<std::string, std::chrono::steady_clock::duration>>
DiagnosticsRealWorld::stepTimes() const {
  std::lock_guard lock(mutex_);
  return stepTimes_;
}

}  // namespace velmora::testing
