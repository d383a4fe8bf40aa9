#pragma once
// What one capture session owns outside the lifecycle's state machine, in the
// order the lifecycle drives it. Every call comes from the tunnel queue; the
// callbacks arrive on other queues and the lifecycle hops back.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/system/DaemonError.h"
#include "platform/Result.h"

namespace velmora {

class TunnelResources {
 public:
  using Ready = std::function<void()>;
  using Failure = std::function<void(const std::string&)>;
  using Exit = std::function<void(int32_t)>;

  virtual ~TunnelResources() = default;

  // The tunnel interface's name from prepare until teardown.
  virtual std::optional<std::string> interfaceName() const = 0;
  // At most one callback, once; none after teardown.
  virtual void checkSocks(Ready onReady, Failure onFailure) = 0;
  // Opens and configures the interface, writes the engine configuration.
  virtual Result<void, DaemonError> prepare() = 0;
  // Exactly one callback, once.
  virtual void startDNS(Ready onReady, Failure onFailure) = 0;
  // Returns at once; onReady at most once, onExit exactly once (after onReady if it came).
  virtual void startEngine(Ready onReady, Exit onExit) = 0;
  virtual Result<void, DaemonError> installRoutes() = 0;
  virtual Result<void, DaemonError> installDNS() = 0;
  // The stop steps: never fail, harmless when nothing was installed.
  virtual void removeDNS() = 0;
  virtual void restoreRoutes() = 0;
  virtual void stopDNSProxy() = 0;
  // Once, after the engine exited or never started: closes the interface and
  // cancels a pending SOCKS check without a callback.
  virtual void teardown() = 0;
};

}  // namespace velmora
