// The checks of this computer: the background service, the network, the local port.
#include "app/health/DiagnosticsRun.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;
using namespace std::chrono_literals;

constexpr auto serviceWait = 1300ms;
constexpr auto serviceStaleAfter = 4s;
constexpr auto portCounterWait = 300ms;
constexpr double portTimeout = 2.0;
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

}  // namespace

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

}  // namespace velmora
