#pragma once
// Who may talk to the daemon over its control socket: root, or a member of the
// allowed group running the installed application. Checked once per connection
// from the kernel's credentials of the peer, before any message is read.
#include <sys/types.h>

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
};

struct PeerPolicy {
  std::string allowedGroup = "velmora";
  std::string clientExecutable = "/usr/local/bin/VelmoraConnect";
};

// SO_PEERCRED of a connected Unix socket, plus the peer's groups and executable
// from /proc; none when the kernel gives no credentials.
std::optional<PeerCredentials> readPeerCredentials(int fd);

// None when the peer may connect, else why not. `allowedGid` is the allowed
// group's id, none when the group does not exist.
std::optional<std::string> refusePeer(const PeerCredentials& peer, std::optional<gid_t> allowedGid,
                                      const std::string& clientExecutable);

// The id of a group by name, none when it does not exist.
std::optional<gid_t> groupId(const std::string& name);

}  // namespace velmora
