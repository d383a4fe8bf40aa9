#pragma once
// The daemon process's start-up steps: its fixed files, the open-files limit
// and the single-instance lock. Run on the main thread before anything else.
#include <sys/resource.h>

#include <cstdint>
#include <string>

namespace velmora {

inline constexpr const char* daemonPidPath = "/var/run/velmora/velmora-daemon.pid";
inline constexpr const char* daemonLockPath = "/var/run/velmora/velmora-daemon.lock";
inline constexpr const char* daemonBuildTag = "2026-11-10a aaaa-filter";

// The most descriptors the kernel lets a process have (/proc/sys/fs/nr_open).
uint64_t kernelOpenFilesCeiling();

// Raises RLIMIT_NOFILE's soft limit to the hard limit (at least 8192; under `ceiling` when
// the hard limit is unlimited) and logs "RLIMIT_NOFILE soft A→B hard C→D". `get`/`set`
// stand in for the system calls in tests.
void raiseOpenFilesLimit(int (*get)(int, rlimit*) = ::getrlimit,
                         int (*set)(int, const rlimit*) = ::setrlimit,
                         uint64_t ceiling = kernelOpenFilesCeiling());

inline constexpr int anotherInstance = -2;
// Opens and locks `path`: the locked descriptor, -1 when the file cannot be
// opened (the guard is then off, with a warning), or anotherInstance (logged)
// when another process holds the lock.
int acquireSingleInstanceLock(const std::string& path);

}  // namespace velmora
