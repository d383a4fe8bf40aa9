#pragma once
// Cooperative cancellation for tasks: the owner cancels, the task checks
// where it may stop. Thread-safe; handlers run once, on the cancelling thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

class CancelToken : public std::enable_shared_from_this<CancelToken> {
 public:
  // A child is cancelled with its parent (and may be cancelled alone).
  static std::shared_ptr<CancelToken> make(const std::shared_ptr<CancelToken>& parent = nullptr);
  ~CancelToken();
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sets the flag and runs every handler once; later calls do nothing.
  void cancel();
  // Runs fn when the token is cancelled, or at once when it already is.
  // Returns an id for removeHandler (0 when fn already ran).
  uint64_t onCancel(std::function<void()> fn);
  void removeHandler(uint64_t id);

 private:
  CancelToken() = default;
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> handlers_;
  std::weak_ptr<CancelToken> parent_;
  uint64_t parentHandler_ = 0;
};

}  // namespace velmora
