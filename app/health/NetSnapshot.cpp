#include "app/health/NetSnapshot.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "app/connection/log/AppLog.h"
#include "platform/InterfacePrefixes.h"
#include "platform/PathEvaluation.h"
#include "platform/Process.h"
#include "platform/SerialQueue.h"
#include "platform/Utf8.h"

namespace velmora::NetSnapshot {

namespace {

// Guards the pointer behind installed(). Hold it for each access, since both the first read and a
// replacement write that pointer.
std::mutex sourcesLock;
// A function-local static is built on first call, so it is usable whatever order other static
// objects are initialised in.
std::unique_ptr<Sources>& installed() {
  static std::unique_ptr<Sources> value;
  return value;
}

std::shared_ptr<SerialQueue> snapshotQueue() {
  // Dedicated: a snapshot blocks for seconds on its tools.
  static const std::shared_ptr<SerialQueue> queue =
      SerialQueue::create(queueLabel, SerialQueue::Kind::dedicated);
  return queue;
}

std::string trimmed(std::string_view text) {
  const auto isBlank = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isBlank(text[begin])) ++begin;
  while (end > begin && isBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// Without a blank in the line, find_first_of gives npos and substr returns the whole line. A
// leading blank would give an empty word, so callers pass trimmed lines.
std::string firstWord(const std::string& line) {
  return line.substr(0, line.find_first_of(" \t"));
}

// A file that cannot be opened gives an empty string, the same as an empty file. Streaming to the
// end needs no size up front, which matters under /proc, where files report a size of zero.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string interfaceType(const std::string& name) {
  const std::filesystem::path root = "/sys/class/net/" + name;
  std::error_code ec;
  // Either entry marks a wireless interface. The error_code overloads make a failed lookup count
  // as absent and do not throw.
  if (std::filesystem::exists(root / "wireless", ec) ||
      std::filesystem::exists(root / "phy80211", ec))
    return "wifi";
  const std::string type = trimmed(readFile((root / "type").string()));
  if (type == "772") return "loopback";
  if (type == "1" && isExternalInterfaceName(name)) return "wiredEthernet";
  return "other";
}

// A phone's hotspot hands out addresses in 172.20.10.0/28: such a way out is metered.
bool onPhoneHotspot(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  // On failure there is no list to free, and the interface counts as not metered.
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
    // An interface without an address has a null ifa_addr, so test the pointer before reading the
    // family.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (interfaceName != entry->ifa_name) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    found = (ntohl(address->sin_addr.s_addr) & 0xFFFFFFF0u) == 0xAC140A00u;
  }
  freeifaddrs(list);
  return found;
}

// Default routes of the main table over interfaces that traffic can leave by, as the
// system has them: the capture's 0/1 and 128/1 routes count as a way out here.
std::optional<SnapshotPath> systemPath(std::chrono::milliseconds) {
  SnapshotPath path;
  const auto snapshot = dumpRouteSnapshot();
  if (!snapshot) {
    path.reason = toString(MonitoredPath::UnsatisfiedReason::monitorFailed);
    return path;
  }
  std::vector<std::string> outInterfaces;
  for (const auto& route : snapshot->routes) {
    if (route.table != RT_TABLE_MAIN || route.type != RTN_UNICAST) continue;
    const bool v4 = route.family == AF_INET;
    if (!(route.destinationLength == 0 || (v4 && route.destinationLength == 1))) continue;
    for (const int index : route.interfaces) {
      const auto* link = snapshot->link(index);
      if (!link || !isUsableInterface(*link)) continue;
      if (!v4) {
        path.supportsIPv6 = true;
        continue;
      }
      path.supportsIPv4 = true;
      if (std::find(outInterfaces.begin(), outInterfaces.end(), link->name) == outInterfaces.end())
        outInterfaces.push_back(link->name);
    }
  }
  if (outInterfaces.empty()) {
    path.reason = toString(missingPathReason(*snapshot, [](const auto&) { return true; }));
  } else {
    path.status = "satisfied";
  }
  for (const auto& name : outInterfaces) path.interfaces.push_back({name, interfaceType(name)});
  path.isExpensive = std::any_of(outInterfaces.begin(), outInterfaces.end(), onPhoneHotspot);
  const auto resolvers = readFile("/etc/resolv.conf");
  path.supportsDNS = path.satisfied() && resolvers.find("nameserver") != std::string::npos;
  return path;
}

std::vector<std::string> systemIPv4Addresses() {
  std::vector<std::string> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0 || !list) return entries;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char host[1025];
    // NI_NUMERICHOST formats the address without a name lookup, so this cannot block on DNS while
    // the network is down.
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    // An entry without a netmask is listed with /0.
    int prefix = 0;
    if (entry->ifa_netmask) {
      const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      prefix = prefixLength(ntohl(mask->sin_addr.s_addr));
    }
    entries.push_back(std::string(entry->ifa_name) + " " + host + "/" + std::to_string(prefix));
  }
  freeifaddrs(list);
  return entries;
}

// Decides by the presence of the service's socket path. A failed check reads as false, which sends
// lines() to resolv.conf.
bool systemResolvedRuns() {
  std::error_code ec;
  return std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec);
}

void log(const Sources& s, const std::string& line) {
  if (s.log) {
    s.log(line);
  } else {
    appLog(line);
  }
}

// Falls back to the first candidate when none is found. The run then fails to start and gives no
// lines, so callers need no separate case. The list must not be empty, because front() is read in
// either case.
std::string toolPath(const std::vector<std::string>& candidates) {
  return findExecutable(candidates).value_or(candidates.front());
}

}  // namespace

Sources systemSources() {
  Sources s;
  s.path = systemPath;
  s.ipv4Addresses = systemIPv4Addresses;
  s.runTool = [](const std::string& path, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ProcessOptions options;
    options.deadline = toolLimit;
    const ProcessResult result = runProcess(argv, options);
    // A tool that did not start gives no lines. The exit status is not consulted, so output from a
    // tool that failed midway is kept.
    if (!result.started) return std::vector<std::string>{};
    return toolOutputLines(result.out);
  };
  s.resolvedRuns = systemResolvedRuns;
  return s;
}

// Returns a copy made under the lock. A caller can keep using it while setSources() installs
// another table.
Sources sources() {
  std::lock_guard lock(sourcesLock);
  if (!installed()) installed() = std::make_unique<Sources>(systemSources());
  return *installed();
}

// Empty functions are filled from the machine's own, so callers can invoke these four without a
// null check. An empty log stays empty and means appLog. The table is completed before the lock is
// taken, which keeps the locked part to the swap.
void setSources(Sources replacement) {
  const Sources system = systemSources();
  if (!replacement.path) replacement.path = system.path;
  if (!replacement.ipv4Addresses) replacement.ipv4Addresses = system.ipv4Addresses;
  if (!replacement.runTool) replacement.runTool = system.runTool;
  if (!replacement.resolvedRuns) replacement.resolvedRuns = system.resolvedRuns;
  std::lock_guard lock(sourcesLock);
  installed() = std::make_unique<Sources>(std::move(replacement));
}

std::vector<std::string> toolOutputLines(std::string_view output) {
  const std::string text = utf8::decodeLossy(output);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = trimmed(std::string_view(text).substr(at, end - at));
    if (!line.empty()) lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> capped(const std::vector<std::vector<std::string>>& parts,
                                std::string_view prefix) {
  // The shortest parts take what they have; the rest share what is left, evenly.
  std::vector<std::size_t> order(parts.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return parts[a].size() < parts[b].size(); });
  std::vector<std::size_t> taken(parts.size());
  std::size_t left = maxSectionLines;
  for (std::size_t i = 0; i < order.size(); ++i) {
    taken[order[i]] = std::min(parts[order[i]].size(), left / (order.size() - i));
    left -= taken[order[i]];
  }
  std::vector<std::string> out;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (std::size_t i = 0; i < taken[p]; ++i) out.push_back(std::string(prefix) + parts[p][i]);
  }
  return out;
}

std::vector<std::string> selectResolvectlLines(const std::vector<std::string>& lines) {
  // These match anywhere in the line, so "Current DNS Server: ..." is picked up by "DNS Server".
  // Both spellings of the default-route label are accepted.
  static const char* const patterns[] = {"DNS Server", "DNS Domain", "Scopes", "Default Route",
                                         "DefaultRoute"};
  std::vector<std::string> selected;
  for (const auto& line : lines) {
    for (const char* pattern : patterns) {
      if (line.find(pattern) != std::string::npos) {
        selected.push_back(line);
        // Stops at the first match so that a line containing two patterns is added once.
        break;
      }
    }
  }
  return selected;
}

std::vector<std::string> selectResolvConfLines(const std::vector<std::string>& lines) {
  std::vector<std::string> selected;
  for (const auto& line : lines) {
    const std::string keyword = firstWord(line);
    if (keyword == "nameserver" || keyword == "search" || keyword == "domain" ||
        keyword == "options") {
      selected.push_back(line);
    }
  }
  return selected;
}

int prefixLength(std::uint32_t netmask) {
  return std::popcount(netmask);
}

std::string describePath(const SnapshotPath& path) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string text =
      path.status + " reason=" + path.reason + " expensive=" + flag(path.isExpensive) +
      " constrained=" + flag(path.isConstrained) + " dns=" + flag(path.supportsDNS) +
      " v4=" + flag(path.supportsIPv4) + " v6=" + flag(path.supportsIPv6) + " interfaces=[";
  for (std::size_t i = 0; i < path.interfaces.size(); ++i) {
    if (i > 0) text += " ";
    text += path.interfaces[i].name + "(" + path.interfaces[i].type + ")";
  }
  return text + "]";
}

std::optional<SnapshotPath> currentPath() {
  return sources().path(std::chrono::duration_cast<std::chrono::milliseconds>(pathWait));
}

std::vector<std::string> ipv4Addresses() {
  return sources().ipv4Addresses();
}

std::vector<std::string> runTool(const std::string& path,
                                 const std::vector<std::string>& arguments) {
  return sources().runTool(path, arguments);
}

std::vector<std::string> lines() {
  const Sources s = sources();
  std::vector<std::string> out;
  if (auto path = s.path(std::chrono::duration_cast<std::chrono::milliseconds>(pathWait))) {
    out.push_back("default path: " + describePath(*path));
  }
  std::string addresses = "IPv4 addresses: ";
  const auto entries = s.ipv4Addresses();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) addresses += "  ";
    addresses += entries[i];
  }
  out.push_back(addresses);

  const std::string ip = toolPath({"/usr/sbin/ip", "/sbin/ip", "/bin/ip"});
  // Routes and addresses share the section, so a long route table never hides the
  // addresses (nor the other way round).
  const auto routes = s.runTool(ip, {"-4", "route", "show"});
  const auto addressLines = s.runTool(ip, {"-o", "-4", "addr", "show"});
  for (auto& line : capped({routes, addressLines}, "nwi: ")) out.push_back(std::move(line));

  std::vector<std::string> resolvers;
  if (s.resolvedRuns()) {
    resolvers = selectResolvectlLines(
        s.runTool(toolPath({"/usr/bin/resolvectl", "/bin/resolvectl"}), {"--no-pager", "status"}));
  } else {
    resolvers = selectResolvConfLines(toolOutputLines(readFile(s.resolvConfPath)));
  }
  for (auto& line : capped({resolvers}, "dns: ")) out.push_back(std::move(line));
  return out;
}

void logAsync(const std::string& reason) {
  // The reason is captured by value because the caller's string may be gone when the queue gets to
  // this work.
  snapshotQueue()->async([reason] {
    const Sources s = sources();
    // Written before lines() starts its blocking calls, so the log shows when the snapshot was
    // begun.
    log(s, "[Net] snapshot (" + reason + ")");
    for (const auto& line : lines()) log(s, "[Net] " + line);
  });
}

}  // namespace velmora::NetSnapshot
