// The summariser of lines that outside events cause: the first of a burst in full, then one
// count line per window, under a manual clock.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "platform/BurstLog.h"
#include "platform/Clock.h"
#include "platform/SerialQueue.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class BurstLogTest : public ::testing::Test {
 protected:
  BurstLog::Log sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      written_.push_back(clock_->now());
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Each line with when it was written, on the clock.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> timedLines() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> timed;
    for (std::size_t i = 0; i < lines_.size(); ++i) timed.emplace_back(written_[i], lines_[i]);
    return timed;
  }
  // Moves the clock and runs what fell due on the queue.
  void advance(std::chrono::nanoseconds by) {
    clock_->advance(by);
    queue_->sync([] {});
  }
  // Sends `n` events of `kind` from the queue, as the components do.
  void flood(BurstLog& log, const std::string& kind, std::size_t n) {
    queue_->sync([&] {
      for (std::size_t i = 0; i < n; ++i) log.note(kind, kind + " #" + std::to_string(i));
    });
  }
  // The events a run of lines accounts for: one per full line, N per count line.
  static std::size_t accounted(const std::vector<std::string>& lines, const std::string& kind) {
    const std::regex count("^" + kind + ": ([0-9]+) more within 10s of the first$");
    std::size_t total = 0;
    for (const auto& line : lines) {
      std::smatch m;
      if (std::regex_match(line, m, count)) {
        total += std::stoul(m[1]);
      } else if (line.rfind(kind + " #", 0) == 0) {
        total += 1;
      }
    }
    return total;
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue_ =
      SerialQueue::create("burst-test", SerialQueue::Kind::dedicated, clock_);
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::chrono::steady_clock::time_point> written_;
};

TEST_F(BurstLogTest, AFloodIsTheFirstLineAndOneCountThatAddUpToIt) {
  struct Case {
    std::size_t events;
    std::vector<std::string> expected;
  } const cases[] = {
      {1, {"syn #0"}},
      {2, {"syn #0", "syn: 1 more within 10s of the first"}},
      {10000, {"syn #0", "syn: 9999 more within 10s of the first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    BurstLog log(queue_, sink());
    flood(log, "syn", c.events);
    EXPECT_EQ(lines(), std::vector<std::string>{"syn #0"}) << "only the first before the window";
    advance(9999ms);
    EXPECT_EQ(lines().size(), 1u);
    advance(1ms);
    EXPECT_EQ(lines(), c.expected);
    EXPECT_EQ(accounted(lines(), "syn"), c.events);

    // Quiet, then a lone event: in full again, and nothing more after its window.
    advance(1h);
    queue_->sync([&] { log.note("syn", "syn lone"); });
    advance(10s);
    auto after = c.expected;
    after.push_back("syn lone");
    EXPECT_EQ(lines(), after);
  }
}

TEST_F(BurstLogTest, KindsAreCountedApartAndAWindowEndsOnTheClock) {
  BurstLog log(queue_, sink());
  flood(log, "syn", 3);
  advance(4s);
  flood(log, "flow", 2);
  flood(log, "syn", 2);
  advance(6s);  // the syn window (opened at 0) closes; the flow window runs to 14s
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"syn #0", "flow #0", "syn: 4 more within 10s of the first"}));
  // An event just after a window closed opens the next burst.
  flood(log, "syn", 1);
  advance(4s);
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"syn #0", "flow #0", "syn: 4 more within 10s of the first",
                                      "syn #0", "flow: 1 more within 10s of the first"}));
  EXPECT_EQ(accounted(lines(), "syn"), 6u);
  EXPECT_EQ(accounted(lines(), "flow"), 2u);
}

TEST_F(BurstLogTest, FlushWritesTheOpenCountsAndDestructionWritesNothing) {
  {
    BurstLog log(queue_, sink());
    flood(log, "syn", 5);
    flood(log, "flow", 1);
    log.flush();
    EXPECT_EQ(lines(), (std::vector<std::string>{"syn #0", "flow #0",
                                                 "syn: 4 more within 10s of the first"}));
    // The next event opens a burst of its own.
    flood(log, "syn", 3);
  }
  advance(1min);
  EXPECT_EQ(lines(), (std::vector<std::string>{"syn #0", "flow #0",
                                               "syn: 4 more within 10s of the first", "syn #0"}))
      << "its timers went with it";
}

// One script of events under each set of options. Times are in windows: 0.9999 is just before
// the first window ends, 1 the moment it ends. Event i is the line "e #i", and where a row names
// its events apart, the text "t#i" that its count line names as the last.
TEST_F(BurstLogTest, OptionsShapeTheWindowsAndTheCountLine) {
  struct Step {
    double at;
    std::size_t events;
    bool flush = false;
  } const script[] = {
      {0, 3}, {0.4, 1}, {0.9999, 0}, {1, 2},         {2, 0},
      {3, 1}, {4, 0},   {4.5, 2},    {4.6, 0, true}, {6, 0},
  };
  const auto lastNamed = [](std::string_view, std::size_t more, const std::string& last) {
    return std::to_string(more) + " more, the last " + last;
  };
  const auto repeated = [](std::chrono::nanoseconds window) {
    return [window](std::string_view, std::size_t more, const std::string& last) {
      return last + " — repeated " + std::to_string(more) + " times in the last " +
             BurstLog::seconds(window) + " s";
    };
  };
  using Span = BurstLog::Span;
  struct Case {
    const char* what;
    std::chrono::nanoseconds window;
    Span span;
    BurstLog::CountLine countLine;  // none: the default
    bool eventsNamedApart;
    std::vector<std::pair<double, std::string>> expected;
  } const cases[] = {
      {"one window from the first, the default count",
       2500ms,
       Span::firstWindow,
       {},
       false,
       {{0, "e #0"},
        {1, "e: 3 more within 2.5s of the first"},
        {1, "e #4"},
        {2, "e: 1 more within 2.5s of the first"},
        {3, "e #6"},
        {4.5, "e #7"},
        {4.6, "e: 1 more within 2.5s of the first"}}},
      {"one window from the first, the count naming the last",
       1s,
       Span::firstWindow,
       lastNamed,
       true,
       {{0, "e #0"},
        {1, "3 more, the last t#3"},
        {1, "e #4"},
        {2, "1 more, the last t#5"},
        {3, "e #6"},
        {4.5, "e #7"},
        {4.6, "1 more, the last t#8"}}},
      {"until quiet, the default count",
       BurstLog::defaultWindow,
       Span::untilQuiet,
       {},
       false,
       {{0, "e #0"},
        {1, "e: 3 more within 10s of the first"},
        {2, "e: 2 more within 10s of the first"},
        {3, "e #6"},
        {4.5, "e #7"},
        {4.6, "e: 1 more within 10s of the first"}}},
      {"until quiet, the count naming the last event",
       1s,
       Span::untilQuiet,
       lastNamed,
       true,
       {{0, "e #0"},
        {1, "3 more, the last t#3"},
        {2, "2 more, the last t#5"},
        {3, "e #6"},
        {4.5, "e #7"},
        {4.6, "1 more, the last t#8"}}},
      {"until quiet, the count naming the last line",
       100ms,
       Span::untilQuiet,
       repeated(100ms),
       false,
       {{0, "e #0"},
        {1, "e #3 — repeated 3 times in the last 0.1 s"},
        {2, "e #5 — repeated 2 times in the last 0.1 s"},
        {3, "e #6"},
        {4.5, "e #7"},
        {4.6, "e #8 — repeated 1 times in the last 0.1 s"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
      written_.clear();
    }
    const auto start = clock_->now();
    const auto at = [&](double windows) {
      return start + std::chrono::duration_cast<std::chrono::nanoseconds>(c.window * windows);
    };
    BurstLog log(queue_, sink(), {.window = c.window, .span = c.span, .countLine = c.countLine});
    std::size_t next = 0;
    for (const Step& step : script) {
      advance(at(step.at) - clock_->now());
      queue_->sync([&] {
        for (std::size_t i = 0; i < step.events; ++i, ++next) {
          const std::string line = "e #" + std::to_string(next);
          if (c.eventsNamedApart) {
            log.note("e", line, "t#" + std::to_string(next));
          } else {
            log.note("e", line);
          }
        }
        if (step.flush) log.flush();
      });
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> expected;
    for (const auto& [windows, line] : c.expected) expected.emplace_back(at(windows), line);
    EXPECT_EQ(timedLines(), expected);
  }
}

}  // namespace
}  // namespace velmora
