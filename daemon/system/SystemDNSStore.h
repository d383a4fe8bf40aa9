#pragma once
// Points the system resolver at the daemon's DNS proxy while capture is on.
// Two backends, picked at install time:
//  - systemd-resolved, where it runs: per-link DNS server 127.0.0.1:PORT and the
//    routing domain "~." on the tunnel link (resolvectl); the settings vanish
//    with the link.
//  - otherwise /etc/resolv.conf: its original is first kept, on disk, in
//    /var/lib/velmora (which outlives a reboot); the file is then replaced by a
//    rename, or, where it is a mount point or its folder takes no new file (the unit's
//    read-only /etc with only resolv.conf writable), rewritten in place with one write.
//    The original comes back on remove and at the next start while the file holds our
//    marker or is empty (a crash may leave either); the kept copy is dropped only once
//    it has been put back, or when the file was never written.
// No queue of its own: install/remove run on the tunnel queue, sweepStale on the
// main thread at start-up.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/system/CommandRunner.h"
#include "daemon/system/DaemonError.h"
#include "platform/Result.h"

namespace velmora {

// Where the store finds the resolver; tests point these into a folder of their own.
struct SystemDNSStorePaths {
  std::string resolvConf = "/etc/resolv.conf";
  std::string keepDir = "/var/lib/velmora";
  // Present while systemd-resolved runs.
  std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
  std::string resolvectl = "resolvectl";
};

class SystemDNSStore {
 public:
  using Paths = SystemDNSStorePaths;

  SystemDNSStore(std::string serviceID, std::function<void(const std::string&)> logger,
                 CommandRunner runner = runCommand, Paths paths = {});

  // Makes `servers` at `port` the resolver for all names, tied to `iface`.
  Result<void, DaemonError> install(const std::string& iface,
                                    const std::vector<std::string>& servers, uint16_t port);
  // Takes back what this object installed; logs nothing when it installed nothing.
  void remove();
  // Restores what an earlier run left behind (crash self-heal).
  void sweepStale();

  std::string backupPath() const { return paths_.keepDir + "/resolv.conf.orig"; }
  // The first line of the resolv.conf that this store writes.
  std::string marker() const;

 private:
  enum class Backend { none, resolved, resolvConf };
  // What this object knows of its own write to resolv.conf.
  enum class ResolvConfWrite {
    byContent,  // written whole, or by an earlier run: the file's text tells whose it is
    never,      // the install failed before it wrote anything
    partial,    // the install's write broke off: the file is ours to put back
  };

  Result<void, DaemonError> installResolved(const std::string& iface,
                                            const std::vector<std::string>& servers, uint16_t port);
  Result<void, DaemonError> installResolvConf(const std::vector<std::string>& servers,
                                              uint16_t port);
  bool resolvedRuns() const;
  // Puts the kept original back while the file holds our marker or is empty (or after a
  // broken-off write of ours), then drops the copy; a file that still holds the original,
  // or that was never written, is left as it is and the copy dropped; a file someone else
  // wrote since is left alone, and so is the copy.
  void restoreResolvConf(ResolvConfWrite wrote);
  // True when `text` is what this store writes, or what a crash may leave of it.
  bool oursOrEmpty(const std::optional<std::string>& text) const;

  const std::string serviceID_;
  const std::function<void(const std::string&)> logger_;
  const CommandRunner runner_;
  const Paths paths_;
  Backend installed_ = Backend::none;
  ResolvConfWrite resolvWrite_ = ResolvConfWrite::byContent;
  std::string iface_;
};

}  // namespace velmora
