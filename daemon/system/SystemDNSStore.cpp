#include "daemon/system/SystemDNSStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "daemon/system/RootFile.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

constexpr size_t maxResolvConfBytes = 1 << 20;

DaemonError dnsError(int code, std::string text) {
  return DaemonError{"VelmoraDaemon.DNS", code, std::move(text)};
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", \"" : "\"") + items[i] + "\"";
  return s + "]";
}

// resolv.conf may be a link (into /run, say): it is read through the path.
std::optional<std::string> readInPlace(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  return readFully(fd.get(), maxResolvConfBytes);
}

// Why resolv.conf could not be written, and whether the file was touched meanwhile.
struct ResolvConfWriteError {
  std::string text;
  bool touched;
};

// One write of the whole text, then the cut to its length: a crash leaves the old text or
// one that begins with the new (our marker).
Result<void, ResolvConfWriteError> writeInPlace(const std::string& target,
                                                const std::string& data) {
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(ResolvConfWriteError{target + ": " + std::strerror(errno), false});
  const ssize_t n = ::pwrite(fd.get(), data.data(), data.size(), 0);
  if (n != static_cast<ssize_t>(data.size())) {
    const std::string why = n < 0 ? std::strerror(errno) : "short write";
    return fail(ResolvConfWriteError{target + ": " + why, n > 0});
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0 || ::fsync(fd.get()) != 0)
    return fail(ResolvConfWriteError{target + ": " + std::strerror(errno), true});
  return {};
}

// Replaces the file that `path` names (following a link, which stays) so that no crash
// can leave it empty: a new file renamed over it, or, where that cannot be done, written in
// place.
Result<void, ResolvConfWriteError> replaceResolvConf(const std::string& path,
                                                     const std::string& data) {
  char real[PATH_MAX];
  const std::string target = ::realpath(path.c_str(), real) ? std::string(real) : path;
  struct stat st {};
  const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  const auto renamed = writeFileAtomically(target, data, mode, /*durable=*/true);
  if (renamed) return {};
  using Step = AtomicWriteError::Step;
  const AtomicWriteError& why = renamed.error();
  // A mount point cannot be renamed over (EBUSY), and a folder may take no new file while
  // the file itself is writable: a service's read-only /etc with only resolv.conf bound
  // writable, as the daemon's unit has it. Both are written in place.
  const bool mountPoint = why.step == Step::rename && why.errorNumber == EBUSY;
  if (!mountPoint && why.step != Step::create)
    return fail(ResolvConfWriteError{why.text, why.step == Step::sync});
  const auto inPlace = writeInPlace(target, data);
  if (inPlace) return {};
  return fail(ResolvConfWriteError{inPlace.error().text + " (in place, after " + why.text + ")",
                                   inPlace.error().touched});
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
  const CommandResult set = runner_(dns, {});
  if (set.status == -1) {
    logger_("ERROR: resolvectl: " + set.launchError);
    return fail(dnsError(1, "Cannot open system DNS configuration."));
  }
  installed_ = Backend::resolved;
  iface_ = iface;
  if (set.status != 0 || runner_({paths_.resolvectl, "domain", iface, "~."}, {}).status != 0 ||
      runner_({paths_.resolvectl, "default-route", iface, "yes"}, {}).status != 0) {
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
  if (const auto folder = prepareRootFolder(paths_.keepDir); !folder) {
    logger_("ERROR: cannot prepare " + paths_.keepDir + ": " + folder.error());
    return fail(dnsError(1, "Cannot open system DNS configuration."));
  }
  // A file of ours (or one a crash emptied) is a leftover: the copy kept then is the
  // original, so it must not be overwritten.
  const bool leftover = oursOrEmpty(original);
  if (!leftover || examineRootFile(backupPath()) != RootFileState::trusted) {
    // On disk before resolv.conf is touched, so that no crash can lose the original.
    const auto kept = writeFileAtomically(backupPath(), original.value_or(""), 0644, true);
    if (!kept) {
      logger_("ERROR: cannot keep the original resolv.conf: " + kept.error().text);
      return fail(dnsError(1, "Cannot open system DNS configuration."));
    }
  }
  std::string text = marker() + "\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  installed_ = Backend::resolvConf;
  if (const auto written = replaceResolvConf(paths_.resolvConf, text); !written) {
    logger_("ERROR: cannot write " + written.error().text);
    resolvWrite_ = written.error().touched ? ResolvConfWrite::partial : ResolvConfWrite::never;
    remove();
    return fail(dnsError(2, "Cannot install system DNS configuration."));
  }
  resolvWrite_ = ResolvConfWrite::byContent;
  return {};
}

bool SystemDNSStore::oursOrEmpty(const std::optional<std::string>& text) const {
  return text && (text->empty() || text->rfind(marker() + "\n", 0) == 0);
}

void SystemDNSStore::restoreResolvConf(ResolvConfWrite wrote) {
  const auto kept = readRootFile(backupPath(), maxResolvConfBytes);
  if (!kept) return;
  const auto current = readInPlace(paths_.resolvConf);
  if (wrote != ResolvConfWrite::partial && !oursOrEmpty(current)) {
    if (wrote == ResolvConfWrite::never) {
      logger_(paths_.resolvConf + " left as it is: the install never wrote it");
    } else if (current == kept) {
      // A crash between keeping the copy and writing the file.
      logger_(paths_.resolvConf + " still holds the original; nothing to restore");
    } else {
      // Someone else's file now; the copy stays until a later install supersedes it.
      logger_(paths_.resolvConf + " was changed by someone else; left as it is");
      return;
    }
    removePath(backupPath());
    return;
  }
  if (const auto written = replaceResolvConf(paths_.resolvConf, *kept); !written) {
    // Keep the copy, so the next start can try again.
    logger_("ERROR: cannot restore " + written.error().text);
    return;
  }
  logger_(paths_.resolvConf + " restored from " + backupPath());
  removePath(backupPath());
}

void SystemDNSStore::remove() {
  switch (installed_) {
    case Backend::none:
      return;
    case Backend::resolved:
      runner_({paths_.resolvectl, "revert", iface_}, {});
      break;
    case Backend::resolvConf:
      restoreResolvConf(resolvWrite_);
      break;
  }
  installed_ = Backend::none;
  resolvWrite_ = ResolvConfWrite::byContent;
  iface_.clear();
  logger_("SCDynamicStore DNS removed");
}

void SystemDNSStore::sweepStale() {
  // resolved drops per-link settings with the link, which ended with the old
  // process; only a rewritten resolv.conf can outlive a crash.
  restoreResolvConf(ResolvConfWrite::byContent);
  logger_("swept stale DNS keys (crash self-heal)");
}

}  // namespace velmora
