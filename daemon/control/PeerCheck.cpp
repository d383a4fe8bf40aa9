#include "daemon/control/PeerCheck.h"

#include <grp.h>
#include <sys/socket.h>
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
  PeerCredentials peer;
  peer.pid = cred.pid;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  const std::string proc = "/proc/" + std::to_string(cred.pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream ids(line.substr(7));
    for (unsigned long id; ids >> id;) peer.groups.push_back(static_cast<gid_t>(id));
  }
  char exe[4096];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
  if (n > 0) peer.executable.assign(exe, static_cast<size_t>(n));
  return peer;
}

std::optional<std::string> refusePeer(const PeerCredentials& peer, std::optional<gid_t> allowedGid,
                                      const std::string& clientExecutable) {
  if (peer.uid == 0) return std::nullopt;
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
  if (::getgrnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

}  // namespace velmora
