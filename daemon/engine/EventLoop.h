#pragma once
// The engine's event loop: one epoll set, edge-triggered, on the engine's
// thread. Handlers keep their own readable and writable flags and work until a
// call would block, so no interest changes are needed while data flows.
#include <sys/epoll.h>

#include <array>
#include <chrono>
#include <cstdint>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora::engine {

class EventLoop {
 public:
  class Handler {
   public:
    virtual void onEvents(uint32_t events) = 0;

   protected:
    ~Handler() = default;
  };

  // Fails with the errno of epoll_create1.
  static Result<EventLoop, int> create();

  // Watches `fd` for input, output, hang-up and errors until it is closed or removed.
  bool add(int fd, Handler* handler);
  void remove(int fd);

  // Waits up to `timeout` and calls the handlers of the descriptors that fired.
  // Returns false when epoll itself fails.
  bool wait(std::chrono::milliseconds timeout);

 private:
  EventLoop() = default;
  UniqueFd epoll_;
  std::array<epoll_event, 256> events_{};
};

}  // namespace velmora::engine
