/*
 * Implements a one-way cancellation flag with handlers, and links a child to its parent by
 * registering a handler that cancels the child.
 */
#include "platform/CancelToken.h"

namespace velmora {

std::shared_ptr<CancelToken> CancelToken::make(const std::shared_ptr<CancelToken>& parent) {
  std::shared_ptr<CancelToken> token(new CancelToken());
  if (parent) {
    token->parent_ = parent;
    std::weak_ptr<CancelToken> weak = token;
    // The handler holds the child weakly, so a long-lived parent does not keep finished children
    // alive.
    token->parentHandler_ = parent->onCancel([weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  }
  return token;
}

CancelToken::~CancelToken() {
  if (auto parent = parent_.lock(); parent && parentHandler_ != 0) {
    parent->removeHandler(parentHandler_);
  }
}

void CancelToken::cancel() {
  std::vector<std::pair<uint64_t, std::function<void()>>> handlers;
  {
    std::lock_guard lock(mutex_);
    // The flag changes under the mutex that onCancel checks it under, so a handler is either in
    // the swapped list or run by onCancel itself.
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    handlers.swap(handlers_);
  }
  // Runs unlocked, so handlers may call back into this token.
  for (auto& [id, fn] : handlers) fn();
}

uint64_t CancelToken::onCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled()) {
      const uint64_t id = nextId_++;
      handlers_.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void CancelToken::removeHandler(uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(handlers_, [id](const auto& h) { return h.first == id; });
}

}  // namespace velmora
