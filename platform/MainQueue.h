#pragma once
// The main queue: the one queue the application model, the daemon client and the
// views run on. Two backings stand behind this interface: a serial queue (tests
// pair it with a ManualClock so whole connections run deterministically) and the
// Qt event loop of the tray application. The core never sees which one it has.
#include <chrono>
#include <functional>
#include <memory>

#include "platform/SerialQueue.h"

namespace velmora {

class MainQueue {
 public:
  virtual ~MainQueue() = default;

  // Queues fn; returns at once.
  virtual void async(std::function<void()> fn) = 0;
  // Calls fn once, `delay` from now, unless the handle is cancelled first.
  virtual TimerHandle after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Calls fn every `interval`, the first time one interval from now, until the
  // handle is cancelled. Deadlines do not drift with the handlers' run time.
  virtual TimerHandle every(std::chrono::nanoseconds interval, std::function<void()> fn) = 0;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // True while the calling thread runs one of this queue's handlers.
  virtual bool isCurrent() const = 0;
};

// A main queue over a serial queue; its timers follow the serial queue's clock.
std::shared_ptr<MainQueue> makeSerialMainQueue(std::shared_ptr<SerialQueue> queue);

}  // namespace velmora
