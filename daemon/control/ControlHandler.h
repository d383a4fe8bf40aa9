#pragma once
// What the control socket asks of the daemon's service object. Called on each
// connection's own queue; implementations hop to their own queue.
#include <cstdint>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

namespace velmora {

// Identifies one control connection for the owner rule; never reused.
using ControlClientId = uint64_t;

class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  // Decodes and validates a capture request; true when it was accepted (the
  // outcome shows only in the status).
  virtual bool applyConfig(ControlClientId client, const nlohmann::json& config) = 0;
  // Calls reply once with the status object, or none when there is none to give.
  virtual void status(std::function<void(std::optional<nlohmann::json>)> reply) = 0;
  // The connection ended (EOF, error, malformed frame).
  virtual void clientGone(ControlClientId client) = 0;
};

}  // namespace velmora
