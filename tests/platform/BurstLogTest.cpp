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
    };
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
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

}  // namespace
}  // namespace velmora
