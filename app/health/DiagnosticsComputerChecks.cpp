// The checks of this computer: the background service, the network, the local port.
#include "app/health/DiagnosticsRun.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;
using namespace std::chrono_literals;

constexpr auto serviceWait = 1300ms;
// A status of exactly this age already counts as too old, because the test is >=: 3.9 s still
// passes, 4.0 s does not.
constexpr auto serviceStaleAfter = 4s;
constexpr auto portCounterWait = 300ms;
constexpr double portTimeout = 2.0;
constexpr const char* localHost = "127.0.0.1";

// A word other than "none" and "hotspot" falls through to the ordinary network text, so a new link
// kind needs its own line here to be told apart.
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

}  // namespace

// Besides giving its own result, this step fills `run->daemon` and `run->capturing`. The network
// step needs the tunnel name and the capture flag, and the capture step fails at once without the
// flag, so this check has to finish before either of them starts.
void checkService(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  run->work->after(serviceWait, run->onMain([run, done] {
    run->daemon = run->env->daemon ? run->env->daemon() : DiagnosticsDaemonValues{};
    const auto& daemon = run->daemon;
    // Both flags are needed. A tunnel that is up without full capture fails below when the run is
    // connected, and is reported as idle when it is not.
    run->capturing = daemon.isUp && daemon.fullCapture;
    // Age is tested first, so values left over from a daemon that has stopped reporting are not
    // shown as running. A missing status time is treated the same way.
    if (!daemon.lastStatusAt || run->main->now() - *daemon.lastStatusAt >= serviceStaleAfter) {
      done({State::failed, "not answering",
            "Velmora's background service is not running. Install the Velmora package "
            "again; that restarts it."});
    } else if (run->connected && !run->capturing) {
      std::string detail = "running, but it has not taken over this computer's traffic";
      if (daemon.lastError) detail += " (" + *daemon.lastError + ")";
      done({State::failed, detail,
            "Velmora's background service did not start the tunnel. Click Disconnect, then "
            "Connect. If it repeats, install the Velmora package again."});
    } else if (run->capturing) {
      done({State::passed, "running, tunnel " +
                               (daemon.utun.empty() ? std::string("up") : daemon.utun) + ", DNS " +
                               (daemon.dns ? "on" : "off")});
    } else {
      done({State::passed, "running, idle"});
    }
  }));
}

// Works in two halves: the readings are taken on the work queue, then `onFound` judges them and
// writes to the run on the main queue. The tunnel list, the path reason and the offline flag stay
// in the run for the capture step's advice.
void checkNetwork(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  struct Found {
    std::optional<DiagnosticsPath> path;
    std::vector<std::string> addresses;
  };
  auto onFound = run->onMain<Found>([run, done](Found found) {
    run->otherTunnels = Diagnostics::otherTunnelLines(found.addresses, run->daemon.utun);
    const std::string wifi = wifiText(run->model().wifiLink);
    // Nothing after this step runs without a connection.
    const char* skipRest = run->forwarding ? nullptr : Diagnostics::notConnectedDetail;
    // Offline is decided before other tunnels are considered, so in that case they appear only in
    // the advice. A missing path reading does not count as offline.
    if (found.path && !found.path->satisfied) {
      run->pathReason = found.path->reason;
      const std::string detail =
          "the system reports no usable connection (" + run->pathReason + "); " + wifi;
      // While capturing, an offline report is a failure, and the flag lets the capture step blame
      // a conflict. Without capture it is only a warning, since the iPhone may be meant as the
      // sole connection.
      if (run->capturing) {
        run->offlineWhileCapturing = true;
        done({State::failed, detail,
              Diagnostics::conflictAdvice(run->pathReason, run->otherTunnels), skipRest});
      } else {
        done({State::warning, detail,
              "This computer has no internet connection of its own right now. That is fine "
              "if the iPhone will be its only connection.",
              skipRest});
      }
    } else if (!run->otherTunnels.empty()) {
      const std::string list = joinedList(run->otherTunnels);
      done({State::warning, "online; " + wifi + "; other tunnel: " + list,
            "another VPN or network filter is active (" + list +
                "). If Velmora stops passing traffic, turn that one off.",
            skipRest});
    } else {
      done({State::passed, "online; " + wifi, "", skipRest});
    }
  });
  // The run's fields belong to the main queue, so this task touches only the environment and its
  // local `result`. Either reader may be unset, which leaves its part of the result empty.
  run->work->async([env = run->env, onFound] {
    Found result;
    if (env->currentPath) result.path = env->currentPath();
    if (env->ipv4Addresses) result.addresses = env->ipv4Addresses();
    onFound(std::move(result));
  });
}

// Tells Velmora's own listener from another program's by whether the forwarder's connection count
// rises after a test connection.
void checkPort(const std::shared_ptr<DiagnosticsRun>& run, DiagnosticsRun::Done done) {
  if (run->plainForwarding) {
    done({State::skipped, Diagnostics::notUsedDetail});
    return;
  }
  // Must be read before connecting, or the test connection could already be in the starting value.
  // With 7 before and 8 after, the port belongs to Velmora; still 7 with an answer means that
  // something else took the connection.
  const std::int64_t before = run->counter();
  const std::string portText = std::to_string(run->port);
  run->env->tcpConnects(
      localHost, run->port, portTimeout, run->work, [run, done, before, portText](bool listening) {
        // The pause gives the forwarder time to count the accepted connection before the counter
        // is read again.
        run->work->after(portCounterWait, run->onMain([run, done, before, portText, listening] {
          const bool grew = run->counter() > before;
          if (run->connected && !listening) {
            done({State::failed, "nothing is listening on port " + portText,
                  "Velmora could not open its local port " + portText +
                      ". Click Disconnect, then Connect."});
          } else if (!listening) {
            // Without a connection a closed port is the expected state, so this passes; the branch
            // above has already taken the connected case.
            done({State::passed, "port " + portText + " opens once the iPhone is connected"});
          } else if (grew) {
            done({State::passed, "port " + portText + " belongs to Velmora"});
          } else {
            done({State::failed, "something else answered on port " + portText,
                  "Another app on this computer is answering on port " + portText +
                      ", so this computer's traffic never reaches Velmora. If Skiffline "
                      "is open on this computer, quit it: Skiffline runs on the iPhone."});
          }
        }));
      });
}

}  // namespace velmora
