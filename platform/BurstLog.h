#pragma once
// BurstLog: the log lines that outside events can cause at any rate (a phone's SYNs, local
// clients that never finish SOCKS5, new UDP flows), summarised per kind. The first event of a
// kind is written in full and opens a window; events inside it are only counted; when the
// window has passed, one line gives their count ("<kind>: N more within 10s of the first")
// and the next event is written in full again. A flood of N events therefore costs two lines
// per window, and a lone event after quiet is logged as it always was.
//
// Owner: the component whose lines it summarises; it passes the queue it already runs on,
// so the windows follow that queue's clock (a manual clock in tests). Thread-safe. The count
// lines are written on that queue, or by flush() when the owner stops; a BurstLog destroyed
// with bursts open drops their counts (its log may be gone by then).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class SerialQueue;

class BurstLog {
 public:
  using Log = std::function<void(const std::string&)>;

  static constexpr std::chrono::seconds defaultWindow{10};

  BurstLog(const std::shared_ptr<SerialQueue>& queue, Log log,
           std::chrono::nanoseconds window = defaultWindow);
  ~BurstLog();
  BurstLog(const BurstLog&) = delete;
  BurstLog& operator=(const BurstLog&) = delete;

  // One event of `kind` (a fixed text that names the line, such as "unexpected inbound
  // SYN"): `line` is written when it opens a burst, else counted.
  void note(std::string_view kind, const std::string& line);
  // Writes the counts of the bursts still open and ends them: the owner stops.
  void flush();

  // The count line that closes a burst of `kind` with `more` events beyond the first.
  static std::string summaryLine(std::string_view kind, std::size_t more,
                                 std::chrono::nanoseconds window);

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace velmora
