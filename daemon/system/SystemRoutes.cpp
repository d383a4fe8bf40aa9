#include "daemon/system/SystemRoutes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "daemon/contract/DaemonConfig.h"
#include "daemon/system/RootFile.h"

namespace velmora {

namespace {

constexpr size_t maxStateBytes = 1 << 20;

DaemonError routesError(std::string text) {
  return DaemonError{"VelmoraDaemon.Routes", 1, std::move(text)};
}

std::vector<std::string> tokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// With exceptions off, broken JSON parses to a discarded value, which is not an array and so gives
// none. One malformed entry rejects the whole list.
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
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask directly.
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
  return runner_(argv, {}).status;
}

bool SystemRoutes::writeState(const std::vector<Route>& routes) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : routes) list.push_back({{"net", r.net}, {"iface", r.iface}});
  const auto written = writeFileAtomically(statePath_, list.dump(), 0644);
  if (!written) logger_("ERROR: state write to " + statePath_ + " failed: " + written.error().text);
  return written.ok();
}

Result<void, DaemonError> SystemRoutes::install(const std::vector<Route>& requested) {
  for (const auto& r : requested) {
    if (!isIPv4Network(r.net)) return fail(routesError("Invalid route destination " + r.net + "."));
  }
  if (examineRootFile(statePath_, true) == RootFileState::trusted) {
    logger_("stale route state detected, restoring before fresh install");
    restoreFromState();
  }
  if (requested.empty()) return {};
  // ip refuses a network with host bits set, so the masked form is what is added and
  // recorded. The file lists every route before the one run that adds them all.
  std::vector<Route> routes;
  std::string batch;
  for (const auto& r : requested) {
    routes.push_back({maskedIPv4Network(r.net), r.iface});
    batch += "route add " + routes.back().net + " dev " + r.iface + "\n";
  }
  // Written first, so a crash during the run leaves a list that covers whatever was added; entries
  // not in the table are skipped on restore.
  if (!writeState(routes)) return fail(routesError("Cannot persist tunnel route state."));
  const CommandResult result = runner_({ipToolPath(), "-batch", "-"}, batch);
  // ip stops at the first command that fails and names its line.
  size_t added = routes.size();
  // With three routes and "Command failed -:2", one was added. Without a line number in the
  // output, none counts as added.
  if (result.status != 0) added = failedBatchLine(result.err).value_or(1) - 1;
  added = std::min(added, routes.size());
  for (size_t i = 0; i < added; ++i) {
    logger_("route add " + routes[i].net + " → " + routes[i].iface + " exit=0");
  }
  if (result.status == 0) return {};
  // Clamped because a reported line past the batch makes added equal routes.size(). The early
  // return for an empty request keeps size() - 1 from wrapping.
  const Route& failed = routes[std::min(added, routes.size() - 1)];
  logger_("route add " + failed.net + " → " + failed.iface +
          " exit=" + std::to_string(result.status));
  // Routes added before the failure stay in the table, so the state must still list them for a
  // later restore.
  writeState(std::vector<Route>(routes.begin(), routes.begin() + static_cast<ptrdiff_t>(added)));
  return fail(routesError("Cannot install route " + failed.net + " (exit " +
                          std::to_string(result.status) + ")."));
}

void SystemRoutes::restoreFromState() {
  const auto text = readRootFile(statePath_, maxStateBytes, true);
  if (!text) return;
  const auto routes = decodeState(*text);
  if (!routes) return;
  std::vector<Route> listed;
  for (const auto& r : *routes) {
    if (isIPv4Network(r.net)) listed.push_back(r);
  }
  // One look at the table and one run for all deletes, however many routes there are.
  const auto present = listed.empty() ? std::set<Route>() : routesInTable();
  std::vector<Route> stale;
  std::string batch;
  for (const auto& r : listed) {
    if (present.count({maskedIPv4Network(r.net), r.iface}) == 0) continue;
    stale.push_back(r);
    batch += "route del " + r.net + " dev " + r.iface + "\n";
  }
  if (!stale.empty()) {
    // -force: a route that vanished meanwhile does not keep the others.
    const int status = runner_({ipToolPath(), "-force", "-batch", "-"}, batch).status;
    // The whole batch has one exit status; a nonzero one does not tell which delete failed.
    for (const auto& r : stale) {
      logger_("route delete " + r.net + " → exit=" + std::to_string(status));
    }
  }
  logger_("restored " + std::to_string(routes->size()) + " route(s) from state");
}

// The list is used before its file goes, so after a crash in between, the next call still finds it
// and can repeat the work.
void SystemRoutes::restoreStaleState() {
  restoreFromState();
  removePath(statePath_);
}

std::set<SystemRoutes::Route> SystemRoutes::routesInTable() {
  std::set<Route> out;
  const CommandResult r = runner_({ipToolPath(), "-o", "-4", "route", "show"}, {});
  if (r.status != 0) return out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const auto t = tokens(line);
    if (t.empty()) continue;
    // ip writes a host route without its /32 and the whole space as "default".
    std::string net = t[0] == "default" ? "0.0.0.0/0" : t[0];
    if (net.find('/') == std::string::npos) net += "/32";
    // Lines that open with a route type, such as "unreachable", fail this test and are skipped.
    if (!isIPv4Network(net)) continue;
    // With -o a route's next hops share one line, so it can name several devices; each becomes its
    // own entry.
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      if (t[i] == "dev") out.insert({maskedIPv4Network(net), t[i + 1]});
    }
  }
  return out;
}

// The word exact limits the listing to this very prefix, so a wider route that covers net does not
// count. A failed ip run reads as false.
bool SystemRoutes::routeUsesInterface(const std::string& net, const std::string& iface) {
  const CommandResult r = runner_({ipToolPath(), "-o", "-4", "route", "show", "exact", net}, {});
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

std::optional<size_t> failedBatchLine(const std::string& err) {
  // "Command failed -:N"
  const std::string marker = "Command failed -:";
  const auto at = err.find(marker);
  if (at == std::string::npos) return std::nullopt;
  size_t line = 0;
  size_t i = at + marker.size();
  for (; i < err.size() && err[i] >= '0' && err[i] <= '9'; ++i) line = line * 10 + (err[i] - '0');
  // Batch lines count from 1 and install subtracts 1 from the result, so a 0 let through would
  // wrap to a huge size_t.
  if (i == at + marker.size() || line == 0) return std::nullopt;
  return line;
}

}  // namespace velmora
