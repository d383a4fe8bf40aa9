#pragma once
// The client's end of the daemon's control socket: connecting, the check that
// the daemon runs as root, and the blocking frame I/O of the exit request.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora {

// A non-blocking Unix stream socket connected to `path` whose server runs as
// `daemonUid` (SO_PEERCRED); else why not, as a sentence for the log.
Result<UniqueFd, std::string> connectToDaemon(const std::string& path, uid_t daemonUid);

// Writes all of `frame` before `deadline`; else why not.
Result<void, std::string> writeFrameBefore(int fd, const std::string& frame,
                                           std::chrono::steady_clock::time_point deadline);

// Reads the body of the next frame before `deadline`; else a bad length, the end of
// the connection or the deadline as the reason (`timedOut` set for the deadline).
Result<std::string, std::string> readFrameBefore(int fd,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 bool* timedOut = nullptr);

}  // namespace velmora
