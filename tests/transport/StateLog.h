#pragma once
// Records the states a channel transport reports through onStateChange. The sink
// shares the record, so a report that arrives after the log is gone is harmless.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/transport/MuxTransportState.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::testing {

class StateLog {
 public:
  std::function<void(const MuxTransportState&)> sink() {
    return [shared = shared_](const MuxTransportState& s) {
      std::lock_guard lock(shared->mutex);
      shared->states.push_back(s);
    };
  }
  std::vector<MuxTransportState> states() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->states;
  }
  // Waits until at least n states were reported.
  bool waitCount(size_t n) {
    return waitUntil([&] { return states().size() >= n; });
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<MuxTransportState> states;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace velmora::testing
