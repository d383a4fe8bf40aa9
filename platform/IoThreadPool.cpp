/*
 * Threads share one io_context, and the work guard keeps run() from returning while idle.
 */
#include "platform/IoThreadPool.h"

#include <pthread.h>

namespace velmora {

IoThreadPool::IoThreadPool(unsigned threads, const std::string& threadName)
    : work_(asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { io_.run(); });
    if (!threadName.empty())
      ::pthread_setname_np(threads_.back().native_handle(), threadName.c_str());
  }
}

IoThreadPool::~IoThreadPool() {
  work_.reset();
  // Handlers still queued are dropped; the joins wait only for running ones.
  io_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace velmora
