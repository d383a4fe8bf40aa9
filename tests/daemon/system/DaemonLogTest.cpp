/*
 * Checks the daemon log from the shape of one line to the state of the file on disk. Most tests
 * work in a fresh TempDir: they prepare what already lies at the log path, append one line and
 * read the result back. Together they pin two rules: the file is cut only when its old content
 * exceeds the limit, and whatever else occupies the path (a link, a second name of another file, a
 * folder) is replaced and not written through. The last test goes through logPrefixed and
 * LogCapture instead.
 */
#include "daemon/system/DaemonLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/daemon/LogCapture.h"
#include "tests/daemon/TestFiles.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

using testsupport::exists;
using testsupport::slurp;

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(DaemonLogLine, HasUtcDatePidAndUid) {
  const std::string line = daemonLogLine("hello");
  // The whole line has to match, so the zone, the order of the fields and the single newline at
  // the end are all fixed.
  const std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] \[pid=(\d+) uid=(\d+)\] hello\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  EXPECT_EQ(m[2].str(), std::to_string(getuid()));
  EXPECT_EQ(utcDateText(0), "1970-01-01 00:00:00 +0000");
  // 1794294902 is 20767 days and 26102 seconds after the epoch, and 26102 seconds are 07:15:02.
  EXPECT_EQ(utcDateText(1794294902), "2026-11-10 07:15:02 +0000");
}

struct CutCase {
  const char* name;
  uint64_t existingBytes;
  uint64_t expectedKeptBytes;  // of the old content, before the new line
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class DaemonLogCut : public testing::TestWithParam<CutCase> {};

// The old size decides, not the size with the new line: content of exactly limitBytes stays whole
// and the file ends 5 bytes above the limit, while one byte more cuts it to keepBytes.
TEST_P(DaemonLogCut, CutsOnlyPastTheLimit) {
  testsupport::TempDir dir;
  DaemonLogFile log(dir.file("d.log"));
  std::string old(GetParam().existingBytes, 'a');
  // Mark the tail so the kept part can be told from the dropped part.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + (i % 26));
  writeFile(log.path(), old);
  log.append("next\n");
  const std::string now = slurp(log.path());
  ASSERT_EQ(now.size(), GetParam().expectedKeptBytes + 5);
  // Comparing with the end of the old content shows that the oldest bytes were dropped.
  EXPECT_EQ(now.substr(0, now.size() - 5), old.substr(old.size() - GetParam().expectedKeptBytes));
  EXPECT_EQ(now.substr(now.size() - 5), "next\n");
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DaemonLogCut,
    testing::Values(CutCase{"Small", 10, 10},
                    CutCase{"ExactlyTheLimit", DaemonLogFile::limitBytes,
                            DaemonLogFile::limitBytes},
                    CutCase{"OneByteOver", DaemonLogFile::limitBytes + 1, DaemonLogFile::keepBytes},
                    CutCase{"FarOver", 3 * DaemonLogFile::limitBytes, DaemonLogFile::keepBytes}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonLogFileTest, CreatesMissingFileWithMode0644) {
  testsupport::TempDir dir;
  // This umask would turn a plain 0644 creation into 0600, so the test shows that the mode does
  // not depend on it. The umask belongs to the whole process and is put back before any check.
  const mode_t old = umask(0077);
  DaemonLogFile log(dir.file("d.log"));
  log.append("first\n");
  umask(old);
  EXPECT_EQ(slurp(log.path()), "first\n");
  struct stat st {};
  ASSERT_EQ(stat(log.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(DaemonLogFileTest, ReplacesALinkWithoutTouchingItsTarget) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target");
  writeFile(target, "precious\n");
  DaemonLogFile log(dir.file("d.log"));
  ASSERT_EQ(symlink(target.c_str(), log.path().c_str()), 0);
  log.append("line\n");
  EXPECT_EQ(slurp(target), "precious\n");
  struct stat st {};
  // lstat looks at the path itself; stat would follow a remaining link and report a regular file
  // as well.
  ASSERT_EQ(lstat(log.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(log.path()), "line\n");
}

// A hard link passes for a regular file, since both names share one inode. An append in place
// would therefore change the target too.
TEST(DaemonLogFileTest, NeverAppendsThroughAHardLink) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target");
  writeFile(target, "precious\n");
  DaemonLogFile log(dir.file("d.log"));
  ASSERT_EQ(link(target.c_str(), log.path().c_str()), 0);
  log.append("line\n");
  EXPECT_EQ(slurp(target), "precious\n");
  EXPECT_EQ(slurp(log.path()), "line\n");
}

TEST(DaemonLogFileTest, CreatesItsMissingFolder) {
  testsupport::TempDir dir;
  DaemonLogFile log(dir.file("velmora/d.log"));
  log.append("line\n");
  EXPECT_EQ(slurp(log.path()), "line\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.file("velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "others may read the log";
}

TEST(DaemonLogFileTest, ReplacesAFolderAtThePath) {
  testsupport::TempDir dir;
  DaemonLogFile log(dir.file("d.log"));
  // The folder is empty; a folder with content is not covered here.
  ASSERT_EQ(mkdir(log.path().c_str(), 0755), 0);
  log.append("line\n");
  EXPECT_EQ(slurp(log.path()), "line\n");
}

TEST(DaemonLogTest, PrefixedLinesReachTheObserverAndTheFile) {
  testsupport::LogCapture log;
  logPrefixed("route add", "[routes] ");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[routes] route add"});
  // The leading "] " shows that the file's line carries the date and pid head, while the observer
  // gets the text without it.
  EXPECT_NE(slurp(log.filePath()).find("] [routes] route add\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora
