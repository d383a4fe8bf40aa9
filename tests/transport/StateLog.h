#pragma once
// Records the states a channel transport reports through onStateChange.
#include <functional>
#include <mutex>
#include <vector>

#include "app/transport/MuxTransportState.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::testing {

class StateLog {
 public:
  // The callback to give the transport; it must not outlive this log.
  std::function<void(const MuxTransportState&)> sink() {
    return [this](const MuxTransportState& s) {
      std::lock_guard lock(mutex_);
      states_.push_back(s);
    };
  }
  std::vector<MuxTransportState> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Waits until at least n states were reported.
  bool waitCount(size_t n) {
    return waitUntil([&] { return states().size() >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MuxTransportState> states_;
};

}  // namespace velmora::testing
