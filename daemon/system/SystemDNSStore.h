#pragma once
// Points the system resolver at the daemon's DNS proxy while capture is on.
// Two backends, picked at install time:
//  - systemd-resolved, where it runs: per-link DNS server 127.0.0.1:PORT and the
//    routing domain "~." on the tunnel link (resolvectl); the settings vanish
//    with the link.
//  - otherwise /etc/resolv.conf, rewritten in place (it may be a bind mount)
//    after the original is kept in /var/run/velmora; the original comes back on
//    remove and at the next start, but only while our marker is still in the file.
// No queue of its own: install/remove run on the tunnel queue, sweepStale on the
// main thread at start-up.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "daemon/system/CommandRunner.h"
#include "daemon/system/DaemonError.h"
#include "platform/Result.h"

namespace velmora {

// Where the store finds the resolver; tests point these into a folder of their own.
struct SystemDNSStorePaths {
  std::string resolvConf = "/etc/resolv.conf";
  std::string stateDir = "/var/run/velmora";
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

  std::string backupPath() const { return paths_.stateDir + "/resolv.conf.orig"; }
  // The first line of the resolv.conf that this store writes.
  std::string marker() const;

 private:
  enum class Backend { none, resolved, resolvConf };

  Result<void, DaemonError> installResolved(const std::string& iface,
                                            const std::vector<std::string>& servers, uint16_t port);
  Result<void, DaemonError> installResolvConf(const std::vector<std::string>& servers,
                                              uint16_t port);
  bool resolvedRuns() const;
  // Puts the kept original back if the file still carries our marker; drops the copy.
  void restoreResolvConf();

  const std::string serviceID_;
  const std::function<void(const std::string&)> logger_;
  const CommandRunner runner_;
  const Paths paths_;
  Backend installed_ = Backend::none;
  std::string iface_;
};

}  // namespace velmora
