/*
 * Tests two steps of the daemon's process setup: raising the open-files limit and taking the
 * single-instance lock. The limit tests pass FakeLimit's functions in place of the system calls,
 * so the process's real limit stays as it is; the lock test uses real files in a temporary folder.
 * Both also compare the log lines word for word. FakeLimit's state is static and outlives a test,
 * so each test has to set the fields it depends on.
 */
#include "daemon/system/DaemonProcess.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/system/DaemonLog.h"
#include "tests/daemon/LogCapture.h"

namespace velmora {
namespace {

// A stand-in kernel for the open-files limit: `refuseAbove` plays the largest
// soft limit it accepts (an unlimited hard limit lets one ask for more).
struct FakeLimit {
  // Static, so that get and set can be passed as plain functions without an object.
  static inline rlimit current{};
  static inline rlim_t refuseAbove = RLIM_INFINITY;
  static inline bool getFails = false;
  static int get(int, rlimit* out) {
    if (getFails) return errno = EPERM, -1;
    *out = current;
    return 0;
  }
  static int set(int, const rlimit* want) {
    // RLIM_INFINITY is the largest value, so under an unlimited hard limit the second check passes
    // and only refuseAbove can refuse. A raised hard limit is accepted.
    if (want->rlim_cur > refuseAbove || want->rlim_cur > want->rlim_max) return errno = EPERM, -1;
    current = *want;
    return 0;
  }
};

struct LimitCase {
  const char* name;
  rlimit before;
  rlim_t refuseAbove;
  rlimit after;
};

void PrintTo(const LimitCase& c, std::ostream* os) {
  *os << c.name;
}

class OpenFilesLimit : public testing::TestWithParam<LimitCase> {};

// The third argument, 1048576, is also the soft limit expected in the case where an unlimited one
// is refused.
TEST_P(OpenFilesLimit, RaisesToTheHardLimitAndAtLeast8192WhereAllowed) {
  FakeLimit::current = GetParam().before;
  FakeLimit::refuseAbove = GetParam().refuseAbove;
  FakeLimit::getFails = false;
  testsupport::LogCapture log;
  raiseOpenFilesLimit(&FakeLimit::get, &FakeLimit::set, 1048576);
  const auto lines = log.lines();
  EXPECT_EQ(FakeLimit::current.rlim_cur, GetParam().after.rlim_cur);
  EXPECT_EQ(FakeLimit::current.rlim_max, GetParam().after.rlim_max);
  const auto text = [](rlim_t v) { return std::to_string(uint64_t{v}); };
  // One line is expected even when nothing changes, as in AlreadyAtTheHardLimit.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "RLIMIT_NOFILE soft " + text(GetParam().before.rlim_cur) + "→" +
                          text(GetParam().after.rlim_cur) + " hard " +
                          text(GetParam().before.rlim_max) + "→" + text(GetParam().after.rlim_max));
}

// In Raised the hard limit 4096 is below 8192, so both values rise to 8192. In HardCannotRise the
// same request is refused, and the soft limit settles for the old hard limit, 1024. A hard limit
// above 8192 is kept and the soft one follows it, as with 40000.
INSTANTIATE_TEST_SUITE_P(
    Limits, OpenFilesLimit,
    testing::Values(
        LimitCase{"Raised", {1024, 4096}, RLIM_INFINITY, {8192, 8192}},
        LimitCase{"SoftUpToTheHardLimit", {20000, 40000}, RLIM_INFINITY, {40000, 40000}},
        LimitCase{"AlreadyAtTheHardLimit", {524288, 524288}, RLIM_INFINITY, {524288, 524288}},
        LimitCase{"UnlimitedHardRefusesUnlimitedSoft",
                  {256, RLIM_INFINITY},
                  1048576,
                  {1048576, RLIM_INFINITY}},
        LimitCase{"HardCannotRise", {256, 1024}, 1024, {1024, 1024}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenFilesLimitTest, AnUnreadableLimitOnlyWarns) {
  // Stays set after this test; the parameterised test clears it for itself.
  FakeLimit::getFails = true;
  testsupport::LogCapture log;
  raiseOpenFilesLimit(&FakeLimit::get, &FakeLimit::set);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN: getrlimit(RLIMIT_NOFILE) failed: Operation not permitted"});
}

TEST(SingleInstanceLock, SecondHolderIsRefusedAndAMissingFolderDisablesTheGuard) {
  testsupport::TempDir dir;
  testsupport::LogCapture log;
  const std::string path = dir.file("velmora-daemon.lock");
  const int first = acquireSingleInstanceLock(path);
  EXPECT_GE(first, 0);
  // The first descriptor is still open in this same process, so the lock has to conflict within
  // one process and not just between two.
  EXPECT_EQ(acquireSingleInstanceLock(path), anotherInstance);
  // A lock that cannot be opened gives -1, distinct from anotherInstance, so a caller can tell a
  // disabled guard from a second daemon.
  EXPECT_EQ(acquireSingleInstanceLock(dir.file("missing/velmora-daemon.lock")), -1);
  ::close(first);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "single-instance lock acquired (" + path + ")");
  EXPECT_EQ(
      lines[1],
      "⛔ another VelmoraDaemon already holds " + path +
          " — exiting to avoid a second instance (check for a double-registered LaunchDaemon)");
  EXPECT_EQ(lines[2], "WARN: cannot open lock " + dir.file("missing/velmora-daemon.lock") +
                          ": No such file or directory — single-instance guard disabled");
}

}  // namespace
}  // namespace velmora
