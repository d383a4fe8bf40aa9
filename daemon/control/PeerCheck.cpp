/*
 * Turns what the kernel says about a socket peer into a record that refusePeer can judge.
 * readPeerCredentials takes pid, uid and gid from the socket together with the current boot tick,
 * and describeProcess adds the /proc details between two reads of the start time. groupId supplies
 * the id that refusePeer compares. Nothing is kept between calls.
 */
#include "daemon/control/PeerCheck.h"

#include <grp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace velmora {

std::optional<PeerCredentials> readPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  // The clock is read before /proc, so a process that took over the pid in a later tick is
  // refused.
  return describeProcess(cred.pid, cred.uid, cred.gid, clockTicksSinceBoot());
}

uint64_t clockTicksSinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  // Multiplying before dividing keeps part of a second: at 100 ticks, 12.345 s gives 1200 + 34 =
  // 1234.
  return static_cast<uint64_t>(now.tv_sec) * hz +
         static_cast<uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: count from its end.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The text after the parenthesis begins with field 3, so skipping 19 words leaves field 22 next.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::optional<PeerCredentials> describeProcess(pid_t pid, uid_t uid, gid_t gid,
                                               std::optional<uint64_t> notStartedAfter) {
  if (pid <= 0) return std::nullopt;
  PeerCredentials peer;
  peer.pid = pid;
  peer.uid = uid;
  peer.gid = gid;
  // Root's groups, executable and start time stay at their defaults; refusePeer accepts uid 0
  // before looking at them.
  if (uid == 0) return peer;
  const auto startedBefore = processStartTime(pid);
  if (!startedBefore || (notStartedAfter && *startedBefore > *notStartedAfter)) return std::nullopt;
  peer.startTime = *startedBefore;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream ids(line.substr(7));
    for (unsigned long id; ids >> id;) peer.groups.push_back(static_cast<gid_t>(id));
  }
  char exe[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  // readlink writes no terminating zero, so the length must come from n.
  if (n > 0) peer.executable.assign(exe, static_cast<size_t>(n));
  // What was read belongs to the process that was checked only if it is still the same one.
  if (processStartTime(pid) != startedBefore) return std::nullopt;
  return peer;
}

std::optional<std::string> refusePeer(const PeerCredentials& peer, std::optional<gid_t> allowedGid,
                                      const std::string& clientExecutable) {
  if (peer.uid == 0) return std::nullopt;
  // Without an allowed group id this is false, which leaves root as the only accepted peer.
  const bool member =
      allowedGid && (peer.gid == *allowedGid || std::find(peer.groups.begin(), peer.groups.end(),
                                                          *allowedGid) != peer.groups.end());
  if (!member) return "not root and not in the allowed group";
  if (peer.executable != clientExecutable) {
    return "executable " + (peer.executable.empty() ? std::string("(unknown)") : peer.executable) +
           " is not " + clientExecutable;
  }
  return std::nullopt;
}

std::optional<gid_t> groupId(const std::string& name) {
  group entry{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  // An unknown name returns 0 with a null result, hence both tests.
  if (::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace velmora
