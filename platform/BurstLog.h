#pragma once
// BurstLog: the log lines that outside events can cause at any rate (a phone's SYNs, local
// clients that never finish SOCKS5, new UDP flows, stray datagrams, refused control clients),
// summarised per kind. The first event of a kind is written in full and opens a window; events
// inside it are only counted; when the window has passed, one line gives their count and the
// next event is written in full again. A flood of N events therefore costs a line or two per
// window, and a lone event after quiet is logged as it always was.
//
// Options: how long a burst lasts (one window from its first event, or window after window
// until one passes without events), the window's length, and the count line's text (by default
// "<kind>: N more within 10s of the first"; a caller's count line can name the last event).
//
// Owner: the component whose lines it summarises; it passes the queue it already runs on,
// so the windows follow that queue's clock (a manual clock in tests). Thread-safe. The count
// lines are written on that queue, or by flush() when the owner stops; a BurstLog destroyed
// with bursts open drops their counts (its log may be gone by then).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {

class SerialQueue;

class BurstLog {
 public:
  using Log = std::function<void(const std::string&)>;
  // The line that ends a window of `kind` in which `more` events were counted; `last` is the
  // text of the last of them.
  using CountLine =
      std::function<std::string(std::string_view kind, std::size_t more, const std::string& last)>;

  static constexpr std::chrono::seconds defaultWindow{10};

  enum class Span {
    // One window from the first event; the event after it is written in full again.
    firstWindow,
    // Window after window while events keep coming: each window that counted any writes its
    // count and opens the next; a window that counted none ends the burst.
    untilQuiet,
  };

  struct Options {
    std::chrono::nanoseconds window = defaultWindow;
    Span span = Span::firstWindow;
    CountLine countLine;  // none: summaryLine
  };

  BurstLog(const std::shared_ptr<SerialQueue>& queue, Log log);
  BurstLog(const std::shared_ptr<SerialQueue>& queue, Log log, Options options);
  ~BurstLog();
  BurstLog(const BurstLog&) = delete;
  BurstLog& operator=(const BurstLog&) = delete;

  // One event of `kind` (a fixed text that names the line, such as "unexpected inbound
  // SYN"): `line` is written when it opens a burst, else counted. `event` is what a count
  // line may name as the last event; by default the line itself.
  void note(std::string_view kind, const std::string& line);
  void note(std::string_view kind, const std::string& line, std::string_view event);
  // Writes the counts of the bursts still open and ends them: the owner stops.
  void flush();

  // The default count line: "<kind>: N more within Ws of the first".
  static std::string summaryLine(std::string_view kind, std::size_t more,
                                 std::chrono::nanoseconds window);
  // A window in seconds as the count lines write it: "10", "0.1".
  static std::string seconds(std::chrono::nanoseconds window);

 private:
  struct State;
  const std::shared_ptr<State> state_;
};

}  // namespace velmora
