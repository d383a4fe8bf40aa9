#include "daemon/system/SystemRoutes.h"

#include <arpa/inet.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/contract/DaemonConfig.h"
#include "daemon/system/RootFile.h"

namespace velmora {

namespace {

constexpr size_t kMaxStateBytes = 1 << 20;

DaemonError routesError(std::string text) {
  return DaemonError{"VelmoraDaemon.Routes", 1, std::move(text)};
}

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

std::optional<std::vector<SystemRoutes::Route>> decodeState(const std::string& text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_array()) return std::nullopt;
  std::vector<SystemRoutes::Route> routes;
  for (const auto& r : json) {
    if (!r.is_object()) return std::nullopt;
    const auto net = r.find("net");
    const auto iface = r.find("iface");
    if (net == r.end() || iface == r.end() || !net->is_string() || !iface->is_string())
      return std::nullopt;
    routes.push_back({net->get<std::string>(), iface->get<std::string>()});
  }
  return routes;
}

}  // namespace

std::string maskedIPv4Network(const std::string& net) {
  const auto slash = net.find('/');
  const int prefix = std::stoi(net.substr(slash + 1));
  uint32_t addr = 0;
  std::istringstream in(net.substr(0, slash));
  for (int i = 0; i < 4; ++i) {
    unsigned octet = 0;
    char dot = 0;
    in >> octet;
    if (i < 3) in >> dot;
    addr = (addr << 8) | (octet & 0xff);
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  addr &= mask;
  return std::to_string(addr >> 24) + "." + std::to_string((addr >> 16) & 0xff) + "." +
         std::to_string((addr >> 8) & 0xff) + "." + std::to_string(addr & 0xff) + "/" +
         std::to_string(prefix);
}

SystemRoutes::SystemRoutes(std::string statePath, std::function<void(const std::string&)> logger,
                           CommandRunner runner)
    : statePath_(std::move(statePath)), logger_(std::move(logger)), runner_(std::move(runner)) {}

int SystemRoutes::run(const std::vector<std::string>& argv) {
  return runner_(argv).status;
}

bool SystemRoutes::writeState(const std::vector<Route>& routes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : routes) list.push_back({{"net", r.net}, {"iface", r.iface}});
  const auto written = writeFileAtomically(statePath_, list.dump(), 0644);
  if (!written) logger_("ERROR: state write to " + statePath_ + " failed: " + written.error());
  return written.ok();
}

Result<void, DaemonError> SystemRoutes::install(const std::vector<Route>& routes) {
  for (const auto& r : routes) {
    if (!isIPv4Network(r.net)) return fail(routesError("Invalid route destination " + r.net + "."));
  }
  if (examineRootFile(statePath_, true) == RootFileState::trusted) {
    logger_("stale route state detected, restoring before fresh install");
    restoreFromState();
  }
  std::vector<Route> installed;
  for (const auto& requested : routes) {
    // ip refuses a network with host bits set, so the masked form is what is
    // added and recorded.
    const Route route{maskedIPv4Network(requested.net), requested.iface};
    std::vector<Route> listed = installed;
    listed.push_back(route);
    if (!writeState(listed)) return fail(routesError("Cannot persist tunnel route state."));
    const int status = run({ipToolPath(), "route", "add", route.net, "dev", route.iface});
    logger_("route add " + route.net + " → " + route.iface + " exit=" + std::to_string(status));
    if (status != 0) {
      writeState(installed);
      return fail(routesError("Cannot install route " + route.net + " (exit " +
                              std::to_string(status) + ")."));
    }
    installed.push_back(route);
  }
  return {};
}

void SystemRoutes::restoreFromState() {
  const auto text = readRootFile(statePath_, kMaxStateBytes, true);
  if (!text) return;
  const auto routes = decodeState(*text);
  if (!routes) return;
  for (const auto& r : *routes) {
    if (!isIPv4Network(r.net) || !routeUsesInterface(r.net, r.iface)) continue;
    const int status = run({ipToolPath(), "route", "del", r.net, "dev", r.iface});
    logger_("route delete " + r.net + " → exit=" + std::to_string(status));
  }
  logger_("restored " + std::to_string(routes->size()) + " route(s) from state");
}

void SystemRoutes::restoreStaleState() {
  restoreFromState();
  removePath(statePath_);
}

bool SystemRoutes::routeUsesInterface(const std::string& net, const std::string& iface) {
  const CommandResult r = runner_({ipToolPath(), "-o", "-4", "route", "show", "exact", net});
  if (r.status != 0) return false;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto t = tokens(line);
    for (size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i] == "dev" && t[i + 1] == iface) return true;
    }
  }
  return false;
}

}  // namespace velmora
