#pragma once
// A fixed set of threads running one io_context, for strands that share them.
//
// Owner: whoever keeps the process-wide instance (the pooled serial queues, the
// descriptor waits); those are never destroyed, since work may still be posted
// while the process exits. Destruction stops the context and joins the threads.
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace velmora {

class IoThreadPool {
 public:
  // Starts `threads` threads at once; a non-empty `threadName` (at most 15 characters)
  // names each of them for debuggers and profiles.
  explicit IoThreadPool(unsigned threads, const std::string& threadName = {});
  ~IoThreadPool();
  IoThreadPool(const IoThreadPool&) = delete;
  IoThreadPool& operator=(const IoThreadPool&) = delete;

  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora
