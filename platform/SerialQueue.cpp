#include "platform/SerialQueue.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "platform/Clock.h"
#include "platform/IoThreadPool.h"

namespace velmora {

namespace {

thread_local SerialQueue* tlsCurrent = nullptr;

// Never destroyed: pooled queues owned by other statics may still post while the
// process exits, and a destroyed strand service would take those posts. Started on
// first use.
IoThreadPool& pool() {
  static IoThreadPool* const p =
      new IoThreadPool(std::max(4u, std::thread::hardware_concurrency()));
  return *p;
}

}  // namespace

struct SerialQueue::Impl {
  // dedicated
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  // both kinds run handlers through this executor
  asio::any_io_executor exec;
};

TimerHandle::TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled,
                         std::function<void()> onCancel)
    : cancelled_(std::move(cancelled)), onCancel_(std::move(onCancel)) {}

void TimerHandle::cancel() const {
  if (!cancelled_) return;
  if (!cancelled_->exchange(true) && onCancel_) onCancel_();
}

SerialQueue::SerialQueue(std::string label, Kind kind, std::shared_ptr<Clock> clock)
    : label_(std::move(label)),
      kind_(kind),
      clock_(std::move(clock)),
      impl_(std::make_shared<Impl>()) {
  if (kind_ == Kind::dedicated) {
    // No single-thread hint: with it Asio keeps what a handler posts in a private
    // list until the handler returns, so work another thread posts after a sync()
    // into that handler would overtake it.
    impl_->io = std::make_unique<asio::io_context>();
    impl_->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        asio::make_work_guard(*impl_->io));
    impl_->exec = impl_->io->get_executor();
    // The thread keeps Impl alive, so the last owner may release the queue from
    // inside one of its own handlers.
    impl_->thread = std::thread([impl = impl_] { impl->io->run(); });
  } else {
    impl_->exec = asio::make_strand(pool().io());
  }
}

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label, Kind kind,
                                                 std::shared_ptr<Clock> clock) {
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(label), kind, std::move(clock)));
}

SerialQueue::~SerialQueue() {
  if (kind_ != Kind::dedicated) return;
  impl_->work.reset();
  impl_->io->stop();
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();
  } else if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

void SerialQueue::async(std::function<void()> fn) {
  asio::post(impl_->exec, [this, weakImpl = std::weak_ptr<Impl>(impl_), fn = std::move(fn)] {
    // A pooled strand outlives its queue; drop handlers of a destroyed queue.
    auto impl = weakImpl.lock();
    if (!impl) return;
    SerialQueue* const previous = tlsCurrent;
    tlsCurrent = this;
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "uncaught exception on queue %s: %s\n", label_.c_str(), e.what());
      std::abort();
    }
    tlsCurrent = previous;
  });
}

TimerHandle SerialQueue::after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  if (clock_) return clock_->schedule(shared_from_this(), delay, std::move(fn));
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto timer = std::make_shared<asio::steady_timer>(impl_->exec, delay);
  std::weak_ptr<SerialQueue> weakSelf = weak_from_this();
  timer->async_wait([weakSelf, timer, cancelled, fn = std::move(fn)](const std::error_code& ec) {
    if (ec || cancelled->load()) return;
    auto self = weakSelf.lock();
    if (!self) return;
    SerialQueue* const previous = tlsCurrent;
    tlsCurrent = self.get();
    fn();
    tlsCurrent = previous;
  });
  // Cancelling only sets the flag: the timer fires into a no-op, which keeps the
  // timer object touched only from its own executor.
  return TimerHandle(std::move(cancelled));
}

std::chrono::steady_clock::time_point SerialQueue::now() const {
  return clock_ ? clock_->now() : std::chrono::steady_clock::now();
}

bool SerialQueue::isCurrent() const {
  return tlsCurrent == this;
}

SerialQueue* SerialQueue::current() {
  return tlsCurrent;
}

asio::any_io_executor SerialQueue::executor() const {
  return impl_->exec;
}

void SerialQueue::refuseReentrantSync() const {
  if (isCurrent()) {
    std::fprintf(stderr, "SerialQueue %s: sync() called from its own queue (deadlock)\n",
                 label_.c_str());
    std::abort();
  }
}

}  // namespace velmora
