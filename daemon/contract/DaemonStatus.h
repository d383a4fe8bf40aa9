#pragma once
// What the daemon tells of its tunnel in answer to a status request: the nine keys
// of the status object, one field each. A plain value; its JSON form is in
// ControlMessage.h.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

struct DaemonStatus {
  bool up = false;                          // "up": the lifecycle's phase is up
  std::string phase{};                      // "phase": "idle", "checking", ... "stopping"
  std::string error{};                      // "error": the last failure's text, "" for none
  std::string utun{};                       // "utun": the session's interface, "" for none
  int64_t socksPort = 0;                    // "socksPort": while up, the session's port
  std::vector<std::string> scopedRoutes{};  // "scopedRoutes": while up, the session's routes
  bool fullCapture = false;                 // "fullCapture": while up, no scoped routes
  bool dns = false;                         // "dns": while up, the session's DNS is on
  int32_t pid = 0;                          // "pid": the daemon's process id

  bool operator==(const DaemonStatus&) const = default;
};

}  // namespace velmora
