#pragma once
// A log line that may come in floods (refused connections, failed accepts, a cap that is
// reached): the first line of a burst is logged at once; the ones that follow within the
// window are only counted, and when the window ends one line says how many there were,
// with the last of them. A burst goes on while lines keep coming. Callable from any
// thread; its timer runs on the given queue.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/SerialQueue.h"

namespace velmora {

class BurstLog : public std::enable_shared_from_this<BurstLog> {
 public:
  using Writer = std::function<void(const std::string&)>;

  static std::shared_ptr<BurstLog> create(std::shared_ptr<SerialQueue> queue,
                                          std::chrono::milliseconds window, Writer write);

  void note(const std::string& line);

 private:
  BurstLog(std::shared_ptr<SerialQueue> queue, std::chrono::milliseconds window, Writer write);
  void windowEnded();

  const std::shared_ptr<SerialQueue> queue_;
  const std::chrono::milliseconds window_;
  const Writer write_;
  std::mutex mutex_;  // guards the burst's state
  bool inBurst_ = false;
  uint64_t held_ = 0;  // lines counted but not written in this window
  std::string last_;
};

// " — repeated N times in the last W s": the tail of a burst's count line.
std::string burstCountText(uint64_t count, std::chrono::milliseconds window);

}  // namespace velmora
