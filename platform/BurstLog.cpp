#include "platform/BurstLog.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/SerialQueue.h"

namespace velmora {

struct BurstLog::State {
  struct Burst {
    std::size_t more = 0;
    TimerHandle closer;
  };

  State(const std::shared_ptr<SerialQueue>& queue, Log log, std::chrono::nanoseconds window)
      : queue(queue), log(std::move(log)), window(window) {}

  // Weak: the owner's queue lives as long as the owner, not as long as its log.
  const std::weak_ptr<SerialQueue> queue;
  const Log log;
  const std::chrono::nanoseconds window;
  std::mutex mutex;
  std::map<std::string, Burst, std::less<>> open;

  // The window of `kind` has passed: its count, if any, and quiet again.
  void close(const std::string& kind) {
    std::size_t more = 0;
    {
      std::lock_guard lock(mutex);
      const auto found = open.find(kind);
      if (found == open.end()) return;
      more = found->second.more;
      open.erase(found);
    }
    if (more > 0) log(summaryLine(kind, more, window));
  }
};

BurstLog::BurstLog(const std::shared_ptr<SerialQueue>& queue, Log log,
                   std::chrono::nanoseconds window)
    : state_(std::make_shared<State>(queue, std::move(log), window)) {}

BurstLog::~BurstLog() {
  std::lock_guard lock(state_->mutex);
  for (auto& [kind, burst] : state_->open) burst.closer.cancel();
}

void BurstLog::flush() {
  std::vector<std::pair<std::string, std::size_t>> counts;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [kind, burst] : state_->open) {
      burst.closer.cancel();
      if (burst.more > 0) counts.emplace_back(kind, burst.more);
    }
    state_->open.clear();
  }
  for (const auto& [kind, more] : counts) state_->log(summaryLine(kind, more, state_->window));
}

void BurstLog::note(std::string_view kind, const std::string& line) {
  {
    std::lock_guard lock(state_->mutex);
    if (const auto found = state_->open.find(kind); found != state_->open.end()) {
      found->second.more += 1;
      return;
    }
    // Without its queue (the owner is going) there is no window: every line is written.
    if (const auto queue = state_->queue.lock()) {
      auto& burst = state_->open[std::string(kind)];
      burst.closer = queue->after(
          state_->window, [weakState = std::weak_ptr<State>(state_), kind = std::string(kind)] {
            if (auto state = weakState.lock()) state->close(kind);
          });
    }
  }
  state_->log(line);
}

std::string BurstLog::summaryLine(std::string_view kind, std::size_t more,
                                  std::chrono::nanoseconds window) {
  const double seconds = std::chrono::duration<double>(window).count();
  char span[32];
  std::snprintf(span, sizeof span, "%g", seconds);
  return std::string(kind) + ": " + std::to_string(more) + " more within " + span +
         "s of the first";
}

}  // namespace velmora
