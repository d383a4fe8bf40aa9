/*
 * Thins out repeated log lines window by window. note writes the line that opens a burst and
 * starts a timer; later lines only raise held_ and replace last_. windowEnded then either reports
 * the held lines and sets the timer again or, after a silent window, closes the burst so that the
 * next line is written at once.
 */
#include "daemon/system/BurstLog.h"

#include <cstdio>

namespace velmora {

std::string burstCountText(uint64_t count, std::chrono::milliseconds window) {
  char seconds[32];
  // %g drops trailing zeros: 5000 ms reads "5" and 1500 ms reads "1.5".
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(window.count()) / 1000.0);
  return " — repeated " + std::to_string(count) + " times in the last " + seconds + " s";
}

std::shared_ptr<BurstLog> BurstLog::create(std::shared_ptr<SerialQueue> queue,
                                           std::chrono::milliseconds window, Writer write) {
  return std::shared_ptr<BurstLog>(new BurstLog(std::move(queue), window, std::move(write)));
}

BurstLog::BurstLog(std::shared_ptr<SerialQueue> queue, std::chrono::milliseconds window,
                   Writer write)
    : queue_(std::move(queue)), window_(window), write_(std::move(write)) {}

void BurstLog::note(const std::string& line) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (inBurst_) {
      ++held_;
      last_ = line;
      return;
    }
    inBurst_ = true;
  }
  // Written after the lock is released, so a slow writer does not hold up other callers and one
  // that calls note again does not deadlock.
  write_(line);
  queue_->after(window_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->windowEnded();
  });
}

void BurstLog::windowEnded() {
  std::string line;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (held_ == 0) {
      inBurst_ = false;
      return;
    }
    line = last_ + burstCountText(held_, window_);
    held_ = 0;
  }
  write_(line);
  // Lines kept coming: the burst goes on for another window.
  queue_->after(window_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->windowEnded();
  });
}

}  // namespace velmora
