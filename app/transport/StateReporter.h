#pragma once
// Delivers a transport's onStateChange calls in the order the states were set, on
// a pooled serial queue of their own (never on the transport's queue).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/transport/MuxTransportState.h"
#include "platform/SerialQueue.h"

namespace velmora {

class StateReporter {
 public:
  using Callback = std::function<void(const MuxTransportState&)>;
  explicit StateReporter(const std::string& label)
      : queue_(SerialQueue::create(label + ".state", SerialQueue::Kind::pooled)) {}

  void setCallback(Callback fn) {
    std::lock_guard lock(mutex_);
    callback_ = fn ? std::make_shared<const Callback>(std::move(fn)) : nullptr;
  }
  // Queues one report with the callback set now (none: the change is silent).
  void report(const MuxTransportState& state) {
    std::shared_ptr<const Callback> fn;
    {
      std::lock_guard lock(mutex_);
      fn = callback_;
    }
    if (!fn) return;
    queue_->async([fn, state] { (*fn)(state); });
  }
  // Returns once every report queued so far has run.
  void sync() {
    queue_->sync([] {});
  }

 private:
  std::shared_ptr<SerialQueue> queue_;
  std::mutex mutex_;
  std::shared_ptr<const Callback> callback_;
};

}  // namespace velmora
