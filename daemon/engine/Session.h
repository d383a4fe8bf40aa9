#pragma once
// What the engine relays for one captured TCP connection or UDP flow. Sessions
// are owned by the engine in creation order, TCP sessions and UDP associations in
// lists of their own (past a list's cap, or when the engine's descriptors run short,
// the oldest of that kind is ended) and live on the engine's thread. A session
// that ends is retired: the engine destroys it only after the current batch of
// events, so events already fetched for it find it marked dead.
#include <sys/epoll.h>

#include <chrono>
#include <list>
#include <memory>

#include "daemon/engine/EventLoop.h"
#include "platform/UniqueFd.h"

namespace velmora::engine {

class Engine;

class Session {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Session(Engine& engine) : engine_(engine) {}
  virtual ~Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes whatever progress its descriptors allow.
  virtual void pump() = 0;
  // Ends at once: the engine stops, or the session limit evicts it.
  virtual void abort() = 0;
  // Applies the time limits.
  virtual void tick(Clock::time_point now) = 0;

  bool dead() const { return dead_; }

 protected:
  friend class Engine;

  // One socket of a session, with the readiness its last events reported.
  struct Side final : EventLoop::Handler {
    Session* owner = nullptr;
    UniqueFd fd;
    bool canRead = false;
    bool canWrite = false;
    bool error = false;
    void onEvents(uint32_t events) override {
      if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) canRead = true;
      if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) canWrite = true;
      if (events & EPOLLERR) error = true;
      if (!owner->dead_) owner->pump();
    }
  };

  // Takes `side` out of the event loop, then closes it. Closing alone is not
  // enough: while a child forked meanwhile (a command the daemon runs) still holds
  // a copy of the descriptor, epoll keeps reporting it, for a session long gone.
  void closeSide(Side& side);

  Engine& engine_;
  bool dead_ = false;
  bool queued_ = false;  // in the engine's list of sessions with work left
  std::list<std::unique_ptr<Session>>* home_ = nullptr;  // the engine's list of this kind
  std::list<std::unique_ptr<Session>>::iterator position_;
};

}  // namespace velmora::engine
