#pragma once
// NetSnapshot: a short text picture of the machine's network state for the log and
// the diagnostics report: the default path, the IPv4 addresses, the interface summary
// (routes and addresses from iproute2, each line "nwi: ...") and the resolver
// configuration (resolvectl where systemd-resolved runs, else /etc/resolv.conf, each
// line "dns: ..."). Free functions and one lazily created serial queue,
// "com.velmora.netsnapshot"; lines(), currentPath() and runTool() block, so call them
// off the main queue.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The default path as the system sees it: default routes over interfaces that are up
// and running (the path monitor's rule), the capture's routes counted here.
struct SnapshotPath {
  struct Interface {
    std::string name;
    // "wifi", "wiredEthernet", "loopback" or "other".
    std::string type;
    friend bool operator==(const Interface&, const Interface&) = default;
  };
  // "satisfied" or "unsatisfied".
  std::string status = "unsatisfied";
  // Why it is unsatisfied, in the path monitor's names ("noInterface", "interfaceDown",
  // "noDefaultRoute", "monitorFailed"); "none" while satisfied.
  std::string reason = "none";
  bool isExpensive = false;
  bool isConstrained = false;
  bool supportsDNS = false;
  bool supportsIPv4 = false;
  bool supportsIPv6 = false;
  std::vector<Interface> interfaces;

  bool satisfied() const { return status == "satisfied"; }
  friend bool operator==(const SnapshotPath&, const SnapshotPath&) = default;
};

namespace NetSnapshot {

inline constexpr const char* queueLabel = "com.velmora.netsnapshot";
inline constexpr std::size_t maxSectionLines = 40;
inline constexpr auto toolLimit = std::chrono::seconds(3);
inline constexpr auto pathWait = std::chrono::seconds(2);

// Where the snapshot reads the world; tests replace parts of it.
struct Sources {
  // The first path a monitor reports within `wait`, or nothing.
  std::function<std::optional<SnapshotPath>(std::chrono::milliseconds wait)> path;
  // The interface address list; nothing when it cannot be read.
  std::function<std::vector<std::string>()> ipv4Addresses;
  // Runs a tool (argument vector) and gives its output lines.
  std::function<std::vector<std::string>(const std::string& path,
                                         const std::vector<std::string>& arguments)>
      runTool;
  // Whether systemd-resolved runs; else resolvConfPath is read.
  std::function<bool()> resolvedRuns;
  std::string resolvConfPath = "/etc/resolv.conf";
  // Receives each log line of logAsync; appLog when empty.
  std::function<void(const std::string& line)> log;
};

// The sources in use; the machine's own unless replaced.
Sources sources();
void setSources(Sources sources);
// The machine's own sources.
Sources systemSources();

// Returns at once; on the snapshot queue logs "[Net] snapshot (reason)" and then each
// line as "[Net] " + line. Snapshots never interleave.
void logAsync(const std::string& reason);
// Blocks up to about 8 seconds.
std::vector<std::string> lines();
// Blocks at most 2 seconds.
std::optional<SnapshotPath> currentPath();
// "lo 127.0.0.1/8", "eth0 192.168.1.20/24", in the system's order.
std::vector<std::string> ipv4Addresses();
// "satisfied reason=none expensive=false constrained=false dns=true v4=true v6=false
// interfaces=[eth0(wiredEthernet)]".
std::string describePath(const SnapshotPath& path);
// Runs the tool with stdout captured, ends its whole process group after 3 seconds and
// gives its non-empty trimmed lines (what it printed before the deadline included).
std::vector<std::string> runTool(const std::string& path,
                                 const std::vector<std::string>& arguments);

// Pieces of lines(), for tests.
// Splits at line feeds, trims blanks and tabs, drops empty lines; invalid UTF-8 repaired.
std::vector<std::string> toolOutputLines(std::string_view output);
// At most 40 lines of the parts, in order, each behind `prefix`. Every part keeps an
// even share of the 40 (all of its lines when it has fewer, the share it leaves
// going to the others), so each part shows when any other is long.
std::vector<std::string> capped(const std::vector<std::vector<std::string>>& parts,
                                std::string_view prefix);
// resolvectl's server, domain, scope and default-route lines.
std::vector<std::string> selectResolvectlLines(const std::vector<std::string>& lines);
// resolv.conf's nameserver, search, domain and options lines.
std::vector<std::string> selectResolvConfLines(const std::vector<std::string>& lines);
// Prefix length of a netmask: the number of its set bits.
int prefixLength(std::uint32_t netmask);

}  // namespace NetSnapshot
}  // namespace velmora
