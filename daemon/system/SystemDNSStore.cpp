#include "daemon/system/SystemDNSStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "daemon/system/RootFile.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr size_t kMaxResolvConfBytes = 1 << 20;

DaemonError dnsError(int code, std::string text) {
  return DaemonError{"VelmoraDaemon.DNS", code, std::move(text)};
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", \"" : "\"") + items[i] + "\"";
  return s + "]";
}

// resolv.conf may be a bind mount or a link into /run, so it is read and
// rewritten through the path, never replaced by a rename.
std::optional<std::string> readInPlace(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return readFully(fd.get(), kMaxResolvConfBytes);
}

Result<void, std::string> writeInPlace(const std::string& path, const std::string& data) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644));
  if (!fd) return fail(path + ": " + std::strerror(errno));
  if (!writeFully(fd.get(), data)) return fail(path + ": " + std::strerror(errno));
  return {};
}

// The folder for the kept original: a directory of our own, never a link.
bool ensureStateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) return ::chmod(dir.c_str(), 0755) == 0;
    if (!removePath(dir)) return false;
  }
  return ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0755) == 0;
}

}  // namespace

SystemDNSStore::SystemDNSStore(std::string serviceID,
                               std::function<void(const std::string&)> logger, CommandRunner runner,
                               Paths paths)
    : serviceID_(std::move(serviceID)),
      logger_(std::move(logger)),
      runner_(std::move(runner)),
      paths_(std::move(paths)) {}

std::string SystemDNSStore::marker() const {
  return "# " + serviceID_ + ": capture DNS; the original is kept in " + backupPath();
}

bool SystemDNSStore::resolvedRuns() const {
  struct stat st {};
  return ::stat(paths_.resolvedSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

Result<void, DaemonError> SystemDNSStore::install(const std::string& iface,
                                                  const std::vector<std::string>& servers,
                                                  uint16_t port) {
  if (installed_ != Backend::none) remove();
  const auto result =
      resolvedRuns() ? installResolved(iface, servers, port) : installResolvConf(servers, port);
  if (result) {
    iface_ = iface;
    logger_("SCDynamicStore DNS → " + quotedList(servers) + " port=" + std::to_string(port) +
            " supplemental(all) iface=" + iface);
  }
  return result;
}

Result<void, DaemonError> SystemDNSStore::installResolved(const std::string& iface,
                                                          const std::vector<std::string>& servers,
                                                          uint16_t port) {
  std::vector<std::string> dns{paths_.resolvectl, "dns", iface};
  for (const auto& s : servers) dns.push_back(port == 53 ? s : s + ":" + std::to_string(port));
  const CommandResult set = runner_(dns);
  if (set.status == -1) {
    logger_("ERROR: resolvectl: " + set.launchError);
    return fail(dnsError(1, "Cannot open system DNS configuration."));
  }
  installed_ = Backend::resolved;
  iface_ = iface;
  if (set.status != 0 || runner_({paths_.resolvectl, "domain", iface, "~."}).status != 0 ||
      runner_({paths_.resolvectl, "default-route", iface, "yes"}).status != 0) {
    remove();
    return fail(dnsError(2, "Cannot install system DNS configuration."));
  }
  return {};
}

Result<void, DaemonError> SystemDNSStore::installResolvConf(const std::vector<std::string>& servers,
                                                            uint16_t port) {
  if (port != 53) {
    return fail(dnsError(2, "Cannot install system DNS configuration: " + paths_.resolvConf +
                                " cannot name port " + std::to_string(port) +
                                " (127.0.0.1:53 is taken by another resolver)."));
  }
  const auto original = readInPlace(paths_.resolvConf);
  const std::string mine = marker();
  if (!ensureStateDir(paths_.stateDir)) {
    logger_("ERROR: cannot prepare " + paths_.stateDir + ": " + std::strerror(errno));
    return fail(dnsError(1, "Cannot open system DNS configuration."));
  }
  // A file that still carries our marker is a leftover of our own: the copy
  // kept then is the original, so it must not be overwritten.
  const bool leftover = original && original->rfind(mine + "\n", 0) == 0;
  if (!leftover || examineRootFile(backupPath()) != RootFileState::trusted) {
    const auto kept = writeFileAtomically(backupPath(), original.value_or(""), 0644);
    if (!kept) {
      logger_("ERROR: cannot keep the original resolv.conf: " + kept.error());
      return fail(dnsError(1, "Cannot open system DNS configuration."));
    }
  }
  std::string text = mine + "\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  installed_ = Backend::resolvConf;
  if (const auto written = writeInPlace(paths_.resolvConf, text); !written) {
    logger_("ERROR: cannot write " + written.error());
    remove();
    return fail(dnsError(2, "Cannot install system DNS configuration."));
  }
  return {};
}

void SystemDNSStore::restoreResolvConf() {
  const auto kept = readRootFile(backupPath(), kMaxResolvConfBytes);
  if (!kept) return;
  const auto current = readInPlace(paths_.resolvConf);
  if (current && current->rfind(marker() + "\n", 0) == 0) {
    if (const auto written = writeInPlace(paths_.resolvConf, *kept); written) {
      logger_(paths_.resolvConf + " restored from " + backupPath());
    } else {
      // Keep the copy, so the next start can try again.
      logger_("ERROR: cannot restore " + written.error());
      return;
    }
  } else {
    logger_(paths_.resolvConf + " was changed by someone else; left as it is");
  }
  removePath(backupPath());
}

void SystemDNSStore::remove() {
  switch (installed_) {
    case Backend::none:
      return;
    case Backend::resolved:
      runner_({paths_.resolvectl, "revert", iface_});
      break;
    case Backend::resolvConf:
      restoreResolvConf();
      break;
  }
  installed_ = Backend::none;
  iface_.clear();
  logger_("SCDynamicStore DNS removed");
}

void SystemDNSStore::sweepStale() {
  // resolved drops per-link settings with the link, which ended with the old
  // process; only a rewritten resolv.conf can outlive a crash.
  restoreResolvConf();
  logger_("swept stale DNS keys (crash self-heal)");
}

}  // namespace velmora
