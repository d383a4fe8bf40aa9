#pragma once
// What the control socket asks of the daemon's service object. Called on each
// connection's own queue; implementations hop to their own queue.
#include <cstdint>
#include <functional>
#include <optional>

#include "daemon/contract/DaemonConfig.h"
#include "daemon/contract/DaemonStatus.h"

namespace velmora {

// Identifies one control connection for the owner rule; never reused.
using ControlClientId = uint64_t;

class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // A capture request that decoded (one that did not is answered not accepted without
  // this call); true when it was accepted (the outcome shows only in the status).
  virtual bool applyConfig(ControlClientId client, const DaemonConfig& config) = 0;
  // Calls reply once with the status, or none when there is none to give.
  virtual void status(std::function<void(std::optional<DaemonStatus>)> reply) = 0;
  // The connection ended (EOF, error, malformed frame).
  virtual void clientGone(ControlClientId client) = 0;
};

}  // namespace velmora
