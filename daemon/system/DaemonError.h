#pragma once
// An error value passed between the daemon's components: a domain per component
// ("utun", "VelmoraDaemon", "VelmoraDaemon.DNS", "VelmoraDaemon.Routes"), a code
// and the description that the status object shows as its "error".
#include <string>

namespace velmora {

struct DaemonError {
  std::string domain;
  int code = 0;
  std::string description;
};

// Domain "VelmoraDaemon", code 1.
inline DaemonError daemonError(std::string text) {
  return DaemonError{"VelmoraDaemon", 1, std::move(text)};
}

}  // namespace velmora
