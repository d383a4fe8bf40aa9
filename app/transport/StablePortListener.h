#pragma once
// A TCP listener that asks for a remembered port a few times, 0.4 s apart, and
// falls back to any free port, reporting the port it ends up with.
//
// Owner: connection control (the hotspot transport runs one per channel, "T" and
// "U"). Queue: a pooled serial queue "velmora.hotspot.listener" per instance runs
// all listener work and onConnection; onReady runs on the given callback queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Clock.h"
#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/SerialQueue.h"

namespace velmora {

class StablePortListener : public std::enable_shared_from_this<StablePortListener> {
 public:
  using Log = std::function<void(const std::string&)>;
  static constexpr std::chrono::milliseconds retryDelay{400};

  static std::shared_ptr<StablePortListener> create(std::string label, Log log,
                                                    std::shared_ptr<SerialQueue> callbackQueue,
                                                    std::shared_ptr<Clock> clock = nullptr);

  // Returns at once; `port` none means any free port. A remembered port gets two
  // retries before the fallback.
  void start(std::optional<uint16_t> port, std::function<void(uint16_t)> onReady,
             std::function<void(std::shared_ptr<Connection>)> onConnection);
  // Returns at once; afterwards nothing listens and no callback runs.
  void cancel();

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 private:
  StablePortListener(std::string label, Log log, std::shared_ptr<SerialQueue> callbackQueue,
                     std::shared_ptr<Clock> clock);
  void listen(std::optional<uint16_t> port, int retriesLeft);
  void handleState(const std::shared_ptr<Listener>& listener, const NetworkState& state,
                   std::optional<uint16_t> port, int retriesLeft);

  const std::string label_;
  const Log log_;
  const std::shared_ptr<SerialQueue> callbackQueue_;
  const std::shared_ptr<SerialQueue> queue_;

  // queue_ only
  std::shared_ptr<Listener> listener_;
  bool cancelled_ = false;
  std::function<void(uint16_t)> onReady_;
  std::function<void(std::shared_ptr<Connection>)> onConnection_;
};

}  // namespace velmora
