/*
 * Prepares the process before other work starts: it raises the open-files limit, then takes an
 * flock that keeps a second daemon out. Neither step ends the process; failures are logged and the
 * caller acts on the lock's return value. The caller must keep the locked descriptor open for as
 * long as the guard should hold.
 */
#include "daemon/system/DaemonProcess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "daemon/system/DaemonLog.h"

namespace velmora {

uint64_t kernelOpenFilesCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  return in >> n && n > 0 ? n : 1048576;
}

void raiseOpenFilesLimit(int (*get)(int, rlimit*), int (*set)(int, const rlimit*),
                         uint64_t ceiling) {
  rlimit old{};
  if (get(RLIMIT_NOFILE, &old) != 0) {
    daemonLog(std::string("WARN: getrlimit(RLIMIT_NOFILE) failed: ") + std::strerror(errno));
    return;
  }
  // Up to the hard limit (at least 8192): a flood of flows then meets the engine's own caps
  // long before the kernel's.
  constexpr uint64_t atLeast = 8192;
  // With soft 1024 and hard 4096 both become 8192. Raising the hard limit needs privilege; if that
  // is refused, the fallback gives soft 4096 with hard still 4096.
  const uint64_t hard = std::max<uint64_t>(old.rlim_max, atLeast);
  rlimit raised{std::max<uint64_t>(old.rlim_cur, hard), hard};
  if (set(RLIMIT_NOFILE, &raised) != 0) {
    // An unlimited hard limit still leaves the soft one under the kernel's ceiling.
    const uint64_t reachable = std::min<uint64_t>(old.rlim_max, ceiling);
    const rlimit fallback{std::max<uint64_t>(old.rlim_cur, reachable), old.rlim_max};
    (void)set(RLIMIT_NOFILE, &fallback);
  }
  // Read back so that the log shows the limits in force, whichever request succeeded.
  rlimit now{};
  (void)get(RLIMIT_NOFILE, &now);
  daemonLog("RLIMIT_NOFILE soft " + std::to_string(uint64_t{old.rlim_cur}) + "→" +
            std::to_string(uint64_t{now.rlim_cur}) + " hard " +
            std::to_string(uint64_t{old.rlim_max}) + "→" + std::to_string(uint64_t{now.rlim_max}));
}

int acquireSingleInstanceLock(const std::string& path) {
  // Close-on-exec keeps launched tools from inheriting the descriptor, which could hold the lock
  // after the daemon has gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    daemonLog("WARN: cannot open lock " + path + ": " + std::strerror(errno) +
              " — single-instance guard disabled");
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    daemonLog("⛔ another VelmoraDaemon already holds " + path +
              " — exiting to avoid a second instance (check for a double-registered LaunchDaemon)");
    ::close(fd);
    return anotherInstance;
  }
  daemonLog("single-instance lock acquired (" + path + ")");
  return fd;
}

}  // namespace velmora
