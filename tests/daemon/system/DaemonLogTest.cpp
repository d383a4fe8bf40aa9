/*
 * Tests a daemon's log from the text of a single line up to the file and folder that hold it. Most
 * cases put something at the log's path first, such as an oversized file, a link or a folder, then
 * append one line and compare what is on disk with what was there before. The folder cases work on
 * the real log path, so they first enter private namespaces. The last tests go through the global
 * logging functions and compare what an observer receives with what lands in the file.
 */
#include "daemon/system/DaemonLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "daemon/system/RootFile.h"
#include "tests/daemon/LogCapture.h"
#include "tests/daemon/system/CommandFixture.h"
#include "tests/support/TestNamespaces.h"

namespace velmora {
namespace {

// Truncates an existing file. The temporary stream is closed, and so flushed, at the end of the
// statement, so the data can be read or appended to right after.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

TEST(DaemonLogLine, HasUtcDatePidAndUid) {
  const std::string line = daemonLogLine("hello");
  // regex_match must cover the whole string, so the closing newline is part of the format. The two
  // groups capture the pid and uid.
  const std::regex shape(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] \[pid=(\d+) uid=(\d+)\] hello\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
  EXPECT_EQ(m[1].str(), std::to_string(getpid()));
  EXPECT_EQ(m[2].str(), std::to_string(getuid()));
  EXPECT_EQ(utcDateText(0), "1970-01-01 00:00:00 +0000");
  EXPECT_EQ(utcDateText(1794294902), "2026-11-10 07:15:02 +0000");
}

struct CutCase {
  const char* name;
  uint64_t existingBytes;
  uint64_t expectedKeptBytes;  // of the old content, before the new line
};

// GoogleTest finds this by argument-dependent lookup to name the parameter in failure output, so
// it must stay in the namespace of CutCase.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class DaemonLogCut : public testing::TestWithParam<CutCase> {};

TEST_P(DaemonLogCut, CutsOnlyPastTheLimit) {
  testsupport::TempDir dir;
  DaemonLogFile log(dir.file("d.log"));
  std::string old(GetParam().existingBytes, 'a');
  // Mark the tail so the kept part can be told from the dropped part.
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + (i % 26));
  writeFile(log.path(), old);
  log.append("next\n");
  const std::string now = slurp(log.path());
  // The 5 is the length of "next\n".
  ASSERT_EQ(now.size(), GetParam().expectedKeptBytes + 5);
  EXPECT_EQ(now.substr(0, now.size() - 5), old.substr(old.size() - GetParam().expectedKeptBytes));
  EXPECT_EQ(now.substr(now.size() - 5), "next\n");
}

// The size is judged before the new line is added: a file of exactly limitBytes is kept whole and
// ends up 5 bytes above it. One byte more cuts the old content down to its last keepBytes, not
// merely back to the limit.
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
  // With this umask a plain create with mode 0644 would yield 0600, so the test shows that the
  // mode does not depend on the caller's umask. The umask belongs to the whole process, so it is
  // restored before any assertion can leave the test.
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
  // lstat looks at the name itself; stat would follow a remaining link and report its target as a
  // regular file.
  ASSERT_EQ(lstat(log.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slurp(log.path()), "line\n");
}

TEST(DaemonLogFileTest, NeverAppendsThroughAHardLink) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target");
  writeFile(target, "precious\n");
  DaemonLogFile log(dir.file("d.log"));
  // A hard link looks like any regular file by its type, so a check for symlinks would not notice
  // it. The log's name has to end up on a new file.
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
  ASSERT_EQ(mkdir(log.path().c_str(), 0755), 0);
  log.append("line\n");
  EXPECT_EQ(slurp(log.path()), "line\n");
}

// The real log folder, in a private /var/log: after a first line, the folder is spoilt,
// and the next line must neither follow it nor write where another user may write.
struct FolderCase {
  const char* name;
  void (*spoil)();
  const char* outside;  // a folder whose names and contents must stay as they were
  const char* logged;   // what the log then holds in a fresh folder of ours; null: stderr only
};

void PrintTo(const FolderCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string logFolder = daemonLogDir;

// Returns void because ASSERT_EQ requires it; a failure here returns from this helper only.
void moveAside(const char* to) {
  ASSERT_EQ(rename(logFolder.c_str(), to), 0);
}

// Maps each name to its content, so comparing two maps reveals an added, removed or changed file.
// It does not descend into subfolders.
std::map<std::string, std::string> folderContents(const std::string& dir) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    contents[entry.path().filename()] = slurp(entry.path());
  return contents;
}

class DaemonLogFolder : public testing::TestWithParam<FolderCase> {};

TEST_P(DaemonLogFolder, IsCheckedAtEveryOpen) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  DaemonLogFile log(daemonLogPath);
  log.append("first\n");
  ASSERT_EQ(slurp(daemonLogPath), "first\n");
  GetParam().spoil();
  const std::string outside = GetParam().outside ? GetParam().outside : "";
  // Taken after the spoiling, which may itself create or rename this folder, and before the append
  // under test.
  const auto before = outside.empty() ? std::map<std::string, std::string>{}
                                      : folderContents(outside);
  log.append("line\n");
  if (!outside.empty()) {
    EXPECT_EQ(folderContents(outside), before);
  }
  // Cases that expect no file are done here, after the comparison above has run.
  if (!GetParam().logged) return;
  struct stat st {};
  ASSERT_EQ(lstat(logFolder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(daemonLogPath), GetParam().logged);
}

// Where the outside folder is the log folder itself, its file must still hold just "first\n" after
// the second append.
INSTANTIATE_TEST_SUITE_P(
    Folders, DaemonLogFolder,
    testing::Values(
        FolderCase{"GoodFolder", [] {}, nullptr, "first\nline\n"},
        FolderCase{"SymlinkedFolder",
                   [] {
                     // The link leads to the old folder, whose file still holds the first line;
                     // following it would turn that into "first\nline\n".
                     moveAside("/var/log/elsewhere");
                     ASSERT_EQ(symlink("/var/log/elsewhere", logFolder.c_str()), 0);
                   },
                   "/var/log/elsewhere", "line\n"},
        FolderCase{"SymlinkedToAnEmptyFolder",
                   [] {
                     ASSERT_EQ(mkdir("/var/log/empty", 0755), 0);
                     moveAside("/var/log/old");
                     ASSERT_EQ(symlink("/var/log/empty", logFolder.c_str()), 0);
                   },
                   "/var/log/empty", "line\n"},
        // A folder that cannot be removed leaves the line to standard error.
        FolderCase{"OtherOwnersFolder",
                   [] { ASSERT_EQ(chown(logFolder.c_str(), 65534, 65534), 0); },
                   logFolder.c_str(), nullptr},
        FolderCase{"OtherOwnersEmptyFolder",
                   [] {
                     // The old folder moves away with its file, so the new one is empty and can be
                     // removed despite its owner. The line then lands in a fresh folder, unlike in
                     // the case before.
                     moveAside("/var/log/old");
                     ASSERT_EQ(mkdir(logFolder.c_str(), 0755), 0);
                     ASSERT_EQ(chown(logFolder.c_str(), 65534, 65534), 0);
                   },
                   nullptr, "line\n"},
        FolderCase{"WorldWritableFolder",
                   [] { ASSERT_EQ(chmod(logFolder.c_str(), 0777), 0); },
                   logFolder.c_str(), nullptr},
        FolderCase{"GroupWritableFolder",
                   [] { ASSERT_EQ(chmod(logFolder.c_str(), 0775), 0); },
                   logFolder.c_str(), nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonLogTest, PrefixedLinesReachTheObserverAndTheFile) {
  testsupport::LogCapture log;
  logPrefixed("route add", "[routes] ");
  // The observer gets the text without date, pid, uid or newline; the file has them all.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[routes] route add"});
  EXPECT_NE(slurp(log.filePath()).find("] [routes] route add\n"), std::string::npos);
}

// Texts from outside (a peer's path, an error text) are escaped where every line passes.
TEST(DaemonLogTest, OneCallIsOneLineWhateverTheText) {
  testsupport::LogCapture log;
  // Written raw, the newline would start a second line that looks like a genuine entry, and the
  // carriage return with the erase sequence would wipe the line on a terminal.
  daemonLog("[xpc] refused /tmp/x\n[2027-01-01 00:00:00 +0000] [pid=1 uid=0] ok\r\x1b[2K");
  const std::string escaped =
      R"([xpc] refused /tmp/x\n[2027-01-01 00:00:00 +0000] [pid=1 uid=0] ok\r\x1b[2K)";
  EXPECT_EQ(log.lines(), std::vector<std::string>{escaped});
  const std::string file = slurp(log.filePath());
  // The one newline left is the terminator.
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 1) << file;
  EXPECT_NE(file.find("] " + escaped + "\n"), std::string::npos) << file;
  EXPECT_TRUE(daemonLogLine("a\tb").ends_with("] a\\tb\n")) << daemonLogLine("a\tb");
}

}  // namespace
}  // namespace velmora
