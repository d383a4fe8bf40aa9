#pragma once
// Who may talk to the daemon over its control socket: root, or a member of the
// allowed group running the installed application. Checked at accept from the
// kernel's credentials of the peer, and again for the process that sent each piece
// of every message (a descriptor may be passed on, or its process exec another program).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;              // the peer's effective group
  std::vector<gid_t> groups;  // its supplementary groups
  std::string executable;     // what /proc/PID/exe names, "" when unreadable
  uint64_t startTime = 0;     // /proc/PID/stat field 22: tells a reused pid apart
};

struct PeerPolicy {
  std::string allowedGroup = "velmora";
  std::string clientExecutable = "/usr/local/bin/VelmoraConnect";
};

// SO_PEERCRED of a connected Unix socket, plus the peer's groups and executable
// from /proc; none when the kernel gives no credentials.
std::optional<PeerCredentials> readPeerCredentials(int fd);

// The credentials the kernel gave for a process (SO_PEERCRED, SCM_CREDENTIALS) with its
// groups, executable and start time from /proc; root's need no more. The start time is read
// before and after the rest: none when it changed (the pid was reused meanwhile), when the
// process started after `notStartedAfter` (clock ticks since boot: the moment its bytes had
// already arrived, so it cannot have sent them) or when the process is gone.
std::optional<PeerCredentials> describeProcess(pid_t pid, uid_t uid, gid_t gid,
                                               std::optional<uint64_t> notStartedAfter = {});

// The start time of a process (field 22 of /proc/PID/stat); none when unreadable.
std::optional<uint64_t> processStartTime(pid_t pid);

// Now, in the unit of processStartTime.
uint64_t clockTicksSinceBoot();

// None when the peer may connect, else why not. `allowedGid` is the allowed
// group's id, none when the group does not exist.
std::optional<std::string> refusePeer(const PeerCredentials& peer, std::optional<gid_t> allowedGid,
                                      const std::string& clientExecutable);

// The id of a group by name, none when it does not exist.
std::optional<gid_t> groupId(const std::string& name);

}  // namespace velmora
