/*
 * Wraps one epoll set whose entries carry handler pointers, so a fired descriptor leads straight
 * to its handler.
 */
#include "daemon/engine/EventLoop.h"

#include <cerrno>

namespace velmora::engine {

Result<EventLoop, int> EventLoop::create() {
  EventLoop loop;
  loop.epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!loop.epoll_) return fail(errno);
  return loop;
}

bool EventLoop::add(int fd, Handler* handler) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  // The kernel keeps this raw pointer, so the handler must outlive the registration.
  ev.data.ptr = handler;
  return epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EventLoop::remove(int fd) {
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

bool EventLoop::wait(std::chrono::milliseconds timeout) {
  const int n = epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                           static_cast<int>(timeout.count()));
  // A signal counts as a wait without events.
  if (n < 0) return errno == EINTR;
  // A handler removed during this batch may still have an event further on, so it must stay alive
  // until the loop ends.
  for (int i = 0; i < n; ++i)
    static_cast<Handler*>(events_[i].data.ptr)->onEvents(events_[i].events);
  return true;
}

}  // namespace velmora::engine
