#pragma once
// The listening socket that a ReadyListener manages: a settable new-connection handler, a
// settable state-update handler, start on a queue, and cancel. States are those of
// NetworkState (setup, waiting, ready, failed, cancelled). The platform Listener provides it
// through makePlatformLocalListener; tests give their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/Connection.h"
#include "platform/NetworkParameters.h"
#include "platform/NetworkState.h"
#include "platform/Result.h"

namespace velmora {

class SerialQueue;

class LocalListener {
 public:
  using NewConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;
  using StateUpdateHandler = std::function<void(const NetworkState&)>;

  virtual ~LocalListener() = default;
  virtual void setNewConnectionHandler(NewConnectionHandler handler) = 0;
  virtual void setStateUpdateHandler(StateUpdateHandler handler) = 0;
  // Handlers run on `queue`.
  virtual void start(std::shared_ptr<SerialQueue> queue) = 0;
  virtual void cancel() = 0;
  // The bound port once ready.
  virtual std::optional<std::uint16_t> port() const = 0;
};

// A LocalListener over the platform Listener; fails as Listener::create does.
Result<std::shared_ptr<LocalListener>, std::error_code> makePlatformLocalListener(
    NetworkParameters parameters);

}  // namespace velmora
