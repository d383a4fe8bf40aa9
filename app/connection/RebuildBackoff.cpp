/*
 * Turns a count of rebuilds into the wait before the next one, using a single timer. The owner
 * calls schedule() on a loss, then fired() and counted() in its tick; schedule() leaves the count
 * alone, so the delay grows only through counted(). A ready channel or reset() starts the count
 * from 0 again.
 */
#include "app/connection/RebuildBackoff.h"

#include <algorithm>
#include <cstdio>

namespace velmora {

namespace {
// The delay before the next rebuild: 2, 4, 6 ... seconds, at most 10.
double rebuildDelay(std::int64_t attempts) {
  // With 0 attempts this gives 2.0 and with 4 it gives 10.0; 5 would give 12.0 and is held at
  // 10.0.
  return std::min(static_cast<double>(attempts + 1) * 2.0, 10.0);
}

std::chrono::nanoseconds inSeconds(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// "2.0", "10.0": the delay as the reconnect lines give it.
std::string delayText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}
}  // namespace

void RebuildBackoff::schedule(MainQueue& main, const Log& log, const std::string& what,
                              std::function<void()> tick) {
  cancel();
  const double delay = rebuildDelay(attempts_);
  log("[Reconnect] next " + what + "attempt in " + delayText(delay) + "s");
  timer_ = main.after(inSeconds(delay), std::move(tick));
}

void RebuildBackoff::reestablished(const Log& log, const std::string& channel) {
  if (attempts_ > 0) {
    log("[Reconnect] " + channel + " re-established after " + std::to_string(attempts_) +
        " attempt(s)");
  }
  attempts_ = 0;
}

void RebuildBackoff::cancel() {
  timer_.cancel();
  timer_ = TimerHandle();
}

void RebuildBackoff::reset() {
  cancel();
  attempts_ = 0;
}

}  // namespace velmora
