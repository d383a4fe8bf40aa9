#pragma once
// Adds and deletes the capture routes with `ip`, keeping a state file so that
// routes a crashed run left behind are deleted at the next start. However many routes a
// change has, it is one `ip -batch` run and one write of the state file. No queue of
// its own: callers run it on the tunnel queue or, at start-up, the main thread.
#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/system/CommandRunner.h"
#include "daemon/system/DaemonError.h"
#include "platform/Result.h"

namespace velmora {

inline constexpr const char* defaultRouteStatePath = "/var/run/velmora/velmora-daemon-routes.json";

class SystemRoutes {
 public:
  struct Route {
    std::string net;  // an IPv4 network such as 0.0.0.0/1
    std::string iface;
    bool operator==(const Route&) const = default;
    auto operator<=>(const Route&) const = default;
  };

  SystemRoutes(std::string statePath, std::function<void(const std::string&)> logger,
               CommandRunner runner = runCommand);

  // Installs the routes in order in one batch; the state file lists them all before
  // the batch runs, and only those added when it fails. A network with host bits set is
  // added as its masked network.
  Result<void, DaemonError> install(const std::vector<Route>& routes);

  // Deletes the listed routes that still use their interface, then removes the file.
  void restoreStaleState();
  // The first half of restoreStaleState: the file stays.
  void restoreFromState();

  bool routeUsesInterface(const std::string& net, const std::string& iface);
  // The main table's IPv4 routes as {masked network, interface}, from one `ip route show`.
  std::set<Route> routesInTable();

  // Runs argv (the first entry the program); the exit status, -1 when it cannot run.
  int run(const std::vector<std::string>& argv);

  const std::string& statePath() const { return statePath_; }

 private:
  bool writeState(const std::vector<Route>& routes);

  const std::string statePath_;
  const std::function<void(const std::string&)> logger_;
  const CommandRunner runner_;
};

// "10.1.2.3/8" -> "10.0.0.0/8"; the text must pass isIPv4Network.
std::string maskedIPv4Network(const std::string& net);

// The line of a batch that ip names in "Command failed -:N" on its standard error.
std::optional<size_t> failedBatchLine(const std::string& err);

}  // namespace velmora
