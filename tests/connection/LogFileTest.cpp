/*
 * Exercises LogFile against real files in temporary folders: lines go in through append,
 * flushLines waits until they are written, and only then do the tests look at the files on disk.
 * The parameterised rotation cases compare file sizes with byteCount, and further tests look at
 * which lines land in which generation. Threads check that lines stay whole, while a forked child
 * writing into a named pipe checks that a flush really waits. The last part maps environment
 * variables to the log folder without touching the process's own environment.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/connection/log/LogFile.h"
#include "platform/UniqueFd.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an error here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first because an ofstream does not create them.
void writeFile(const fs::path& p, std::size_t bytes, char fill = 'o') {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, fill);
}

// The newline is part of the count: lineOf(11, 'a') is ten letters and "\n". The count must be at
// least 1, as bytes - 1 would wrap around for 0.
std::string lineOf(std::size_t bytes, char fill) {
  std::string line(bytes - 1, fill);
  return line + "\n";
}

}  // namespace

// Rotation happens after a write that leaves more than 5 MiB counted.
struct RotationCase {
  const char* name;
  std::size_t existingBytes;       // the file's size before the first line
  std::vector<std::size_t> lines;  // byte lengths of the lines appended
  bool rotated;
  std::size_t currentBytes;  // size of VelmoraConnect.log afterwards
  std::size_t rotatedBytes;  // size of VelmoraConnect.log.1 afterwards (when rotated)
};

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, RotatesOnlyPastTheLimit) {
  const auto& c = GetParam();
  const velmora::testsupport::TempDir folder;
  const fs::path dir = fs::path(folder.path()) / "Velmora";
  // With no existing bytes not even the folder is made, so LogFile has to create it for its first
  // line.
  if (c.existingBytes) writeFile(dir / LogFile::fileName, c.existingBytes);
  LogFile log(dir);
  char fill = 'a';
  for (const auto n : c.lines) log.append(lineOf(n, fill++));
  log.flushLines();
  EXPECT_EQ(fs::exists(log.rotatedFile()), c.rotated);
  // A rotation on the last line must still leave an empty current file. The assertion also stops
  // the test before file_size, which throws for a missing file.
  ASSERT_TRUE(fs::exists(log.file()));
  EXPECT_EQ(fs::file_size(log.file()), c.currentBytes);
  EXPECT_EQ(log.byteCount(), c.currentBytes);
  if (c.rotated) {
    EXPECT_EQ(fs::file_size(log.rotatedFile()), c.rotatedBytes);
  }
}

constexpr std::size_t limit = LogFile::rotationLimitBytes;

// The limit itself is still allowed: limit - 10 plus 10 stays, plus 11 rotates. In the third case
// the two halves add up to exactly the limit, since it is even, and the single byte after them
// tips it over. In the last, 6,000,000 + 6 bytes move to the old generation and the 7-byte line
// starts the new file.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogRotation,
    ::testing::Values(
        RotationCase{"ExactlyAtTheLimitStays", limit - 10, {10}, false, limit, 0},
        RotationCase{"OneByteOverRotates", limit - 10, {11}, true, 0, limit + 1},
        RotationCase{"CountsLinesAcrossTheLimit", 0, {limit / 2, limit / 2, 1}, true, 0, limit + 1},
        RotationCase{
            "OversizedFileRotatesAfterTheFirstLine", 6'000'000, {6, 7}, true, 7, 6'000'006}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFile, TheFirstLineOfAnOversizedFileEndsUpInTheOldGeneration) {
  const velmora::testsupport::TempDir folder;
  const fs::path dir = fs::path(folder.path()) / "Velmora";
  writeFile(dir / LogFile::fileName, 6'000'000);
  LogFile log(dir);
  log.append("first\n");
  log.append("second\n");
  log.flushLines();
  const auto old = readFile(log.rotatedFile());
  EXPECT_EQ(old.substr(old.size() - 6), "first\n");
  EXPECT_EQ(readFile(log.file()), "second\n");
}

TEST(LogFile, ASecondRotationReplacesTheOldGeneration) {
  const velmora::testsupport::TempDir folder;
  LogFile log(fs::path(folder.path()));
  // This line is over the limit on its own and rotates at once. So does the next, whose file must
  // take the place of the one holding 'a'.
  log.append(lineOf(limit + 1, 'a'));
  log.append(lineOf(limit + 1, 'b'));
  log.append("last\n");
  log.flushLines();
  const auto old = readFile(log.rotatedFile());
  ASSERT_EQ(old.size(), limit + 1);
  EXPECT_EQ(old.front(), 'b');
  EXPECT_EQ(readFile(log.file()), "last\n");
}

TEST(LogFile, AnUnusableFolderLosesLinesUntilItCanBeCreated) {
  const velmora::testsupport::TempDir folder;
  // A file where the folder's parent should be: the folder cannot be made, even
  // by root.
  const fs::path blocker = fs::path(folder.path()) / "state";
  writeFile(blocker, 1);
  LogFile log(blocker / "Velmora");
  log.append("lost\n");
  log.flushLines();
  EXPECT_FALSE(fs::exists(log.file()));
  // A lost line must not be counted, or the count would run ahead of the file and rotate it too
  // early.
  EXPECT_EQ(log.byteCount(), 0u);

  // With the blocker gone the same LogFile must recover on its next line, without being built
  // again. The lost line does not come back.
  fs::remove(blocker);
  log.append("kept\n");
  log.flushLines();
  EXPECT_EQ(readFile(log.file()), "kept\n");
}

TEST(LogFile, LinesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  const velmora::testsupport::TempDir folder;
  LogFile log(fs::path(folder.path()));
  constexpr int threadCount = 8, lineCount = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < lineCount; ++i) {
        log.append("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
      }
    });
  }
  for (auto& t : threads) t.join();
  log.flushLines();
  std::ifstream in(log.file());
  // Holds the next line number expected from each thread. Threads may interleave freely, but
  // within one thread the numbers must run 0, 1, 2 without a gap; a torn or merged line fails the
  // parse or the number check.
  std::vector<int> next(threadCount, 0);
  int total = 0;
  for (std::string line; std::getline(in, line); ++total) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threadCount);
    EXPECT_EQ(i, next[t]++) << line;
  }
  EXPECT_EQ(total, threadCount * lineCount);
}

TEST(LogFile, FlushReturnsOnlyOnceEveryQueuedLineIsWritten) {
  const velmora::testsupport::TempDir folder;
  const fs::path dir = fs::path(folder.path());
  // The log file is a pipe that nobody reads at first, so the writer stalls
  // once it holds a pipe buffer's worth.
  const fs::path fifo = dir / LogFile::fileName;
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening without blocking succeeds although no writer exists yet, and it gives the child's side
  // a reader to open against.
  UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  constexpr int lineCount = 200;  // far more than a pipe buffer holds
  int flushed[2];
  ASSERT_EQ(pipe(flushed), 0);
  UniqueFd flushedRead(flushed[0]), flushedWrite(flushed[1]);
  // LogFile is built only in the child, so a stalled write holds up that process while the test
  // keeps watching from outside.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogFile log(dir);
    const std::string padding(1000, '.');
    for (int i = 0; i < lineCount; ++i) log.append(padding + std::to_string(i) + "\n");
    log.flushLines();
    (void)!::write(flushedWrite.get(), "f", 1);
    // Leaves without destructors or exit handlers, so the child never runs on into the parent's
    // half of the test.
    std::_Exit(0);
  }
  // Only the child may hold the write end now: if it exits, the read end reports a hang-up, and
  // the final read returns 0 instead of blocking.
  flushedWrite.reset();
  // While the lines cannot be written, the flush must not return: once the fifo
  // is full the child is blocked (sleeping) or, had its flush returned, signals
  // and exits.
  pollfd early{flushedRead.get(), POLLIN, 0};
  const int capacity = ::fcntl(reader.get(), F_GETPIPE_SZ);
  // The wait also ends when the flush signals too early, and the check after it tells the two
  // apart. The pipe need not be full to the last byte, because a write of up to PIPE_BUF bytes is
  // not split: with a capacity of 65536 and a PIPE_BUF of 4096, more than 61440 queued bytes will
  // do.
  ASSERT_TRUE(velmora::testsupport::waitUntil([&] {
    int queued = 0;
    ::ioctl(reader.get(), FIONREAD, &queued);
    const char state = velmora::testsupport::schedulerState(child);
    return ::poll(&early, 1, 0) == 1 || (queued > capacity - PIPE_BUF && state != 'R');
  }));
  EXPECT_EQ(::poll(&early, 1, 0), 0) << "flush returned before its lines were written";

  std::string received;
  int status = 0;
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    char buffer[65536];
    const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    // Nothing to read: done once the child is gone and the pipe is drained.
    if (exited) break;
    // Once the child is reaped the loop still goes round until a read finds nothing, which picks
    // up bytes written between the last read and the exit.
    exited = waitpid(child, &status, WNOHANG) == child;
    if (!exited) {
      pollfd p{reader.get(), POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  ASSERT_TRUE(exited) << "the child did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  char f = 0;
  EXPECT_EQ(::read(flushedRead.get(), &f, 1), 1) << "the flush never returned";
  std::string expected;
  for (int i = 0; i < lineCount; ++i) expected += std::string(1000, '.') + std::to_string(i) + "\n";
  EXPECT_EQ(received.size(), expected.size());
  // Compared as a plain truth value so that a failure does not print some 200 kB of text.
  EXPECT_TRUE(received == expected);
}

struct DirectoryCase {
  const char* name;
  std::map<std::string, std::string> environment;
  const char* expected;
};

class LogDirectory : public ::testing::TestWithParam<DirectoryCase> {};

// An absolute XDG_STATE_HOME wins over HOME. A relative one such as "rel" falls back to
// .local/state under HOME, and "Velmora" is appended either way.
TEST_P(LogDirectory, FollowsTheStateHomeConvention) {
  EXPECT_EQ(LogFile::directoryFor(GetParam().environment), fs::path(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogDirectory,
    ::testing::Values(
        DirectoryCase{"StateHome", {{"XDG_STATE_HOME", "/s"}, {"HOME", "/h"}}, "/s/Velmora"},
        DirectoryCase{"DefaultUnderHome", {{"HOME", "/home/u"}}, "/home/u/.local/state/Velmora"},
        DirectoryCase{
            "EmptyStateHome", {{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/Velmora"},
        DirectoryCase{"RelativeStateHomeIsIgnored",
                      {{"XDG_STATE_HOME", "rel"}, {"HOME", "/h"}},
                      "/h/.local/state/Velmora"}),
    [](const auto& info) { return std::string(info.param.name); });
