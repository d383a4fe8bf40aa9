#include "platform/BurstLog.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/SerialQueue.h"

namespace velmora {

struct BurstLog::State : std::enable_shared_from_this<State> {
  struct Burst {
    std::size_t more = 0;  // events counted in this window
    std::string last;      // the last of them, kept only for a caller's count line
    TimerHandle closer;
  };

  State(const std::shared_ptr<SerialQueue>& queue, Log log, Options options)
      : queue(queue), log(std::move(log)), options(std::move(options)) {}

  // Weak: the owner's queue lives as long as the owner, not as long as its log.
  const std::weak_ptr<SerialQueue> queue;
  const Log log;
  const Options options;
  std::mutex mutex;
  std::map<std::string, Burst, std::less<>> open;

  std::string countLine(std::string_view kind, std::size_t more, const std::string& last) const {
    return options.countLine ? options.countLine(kind, more, last)
                             : summaryLine(kind, more, options.window);
  }

  // Under `mutex`.
  TimerHandle closeAfterWindow(SerialQueue& on, const std::string& kind) {
    return on.after(options.window, [weakState = weak_from_this(), kind] {
      if (auto state = weakState.lock()) state->windowEnded(kind);
    });
  }

  // The window of `kind` has passed: its count, if any, and then quiet again, or with
  // untilQuiet and events counted, the next window.
  void windowEnded(const std::string& kind) {
    std::size_t more = 0;
    std::string last;
    {
      std::lock_guard lock(mutex);
      const auto found = open.find(kind);
      if (found == open.end()) return;
      Burst& burst = found->second;
      more = std::exchange(burst.more, 0);
      last = std::move(burst.last);
      const auto on = queue.lock();
      if (options.span == Span::untilQuiet && more > 0 && on) {
        burst.closer = closeAfterWindow(*on, kind);
      } else {
        open.erase(found);
      }
    }
    if (more > 0) log(countLine(kind, more, last));
  }
};

BurstLog::BurstLog(const std::shared_ptr<SerialQueue>& queue, Log log)
    : BurstLog(queue, std::move(log), Options{}) {}

BurstLog::BurstLog(const std::shared_ptr<SerialQueue>& queue, Log log, Options options)
    : state_(std::make_shared<State>(queue, std::move(log), std::move(options))) {}

BurstLog::~BurstLog() {
  std::lock_guard lock(state_->mutex);
  for (auto& [kind, burst] : state_->open) burst.closer.cancel();
}

void BurstLog::flush() {
  struct Count {
    std::string kind;
    std::size_t more;
    std::string last;
  };
  std::vector<Count> counts;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [kind, burst] : state_->open) {
      burst.closer.cancel();
      if (burst.more > 0) counts.push_back({kind, burst.more, std::move(burst.last)});
    }
    state_->open.clear();
  }
  for (const auto& c : counts) state_->log(state_->countLine(c.kind, c.more, c.last));
}

void BurstLog::note(std::string_view kind, const std::string& line) {
  note(kind, line, line);
}

void BurstLog::note(std::string_view kind, const std::string& line, std::string_view event) {
  {
    std::lock_guard lock(state_->mutex);
    if (const auto found = state_->open.find(kind); found != state_->open.end()) {
      found->second.more += 1;
      if (state_->options.countLine) found->second.last.assign(event);
      return;
    }
    // Without its queue (the owner is going) there is no window: every line is written.
    if (const auto queue = state_->queue.lock()) {
      const auto opened = state_->open.emplace(std::string(kind), State::Burst{}).first;
      opened->second.closer = state_->closeAfterWindow(*queue, opened->first);
    }
  }
  state_->log(line);
}

std::string BurstLog::summaryLine(std::string_view kind, std::size_t more,
                                  std::chrono::nanoseconds window) {
  return std::string(kind) + ": " + std::to_string(more) + " more within " + seconds(window) +
         "s of the first";
}

std::string BurstLog::seconds(std::chrono::nanoseconds window) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", std::chrono::duration<double>(window).count());
  return text;
}

}  // namespace velmora
