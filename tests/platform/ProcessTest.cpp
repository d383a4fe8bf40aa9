#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/Process.h"
#include "platform/UniqueFd.h"

using namespace velmora;
using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputAndExitStatus) {
  const auto r = runProcess({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.succeeded());
}

TEST(RunProcess, ArgumentsAreNeverShellParsed) {
  const auto r = runProcess({"/bin/echo", "a; rm -rf /nonexistent $(id)"});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "a; rm -rf /nonexistent $(id)\n");
}

TEST(RunProcess, FeedsStdin) {
  ProcessOptions options;
  // Larger than the usual 64 KiB Linux pipe buffer, so cat would stall unless its output is
  // drained while its input is still being fed.
  options.stdinData = std::string(200000, 'x');
  const auto r = runProcess({"/bin/cat"}, options);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out.size(), 200000u);
}

TEST(RunProcess, MissingProgramDoesNotStart) {
  const auto r = runProcess({"/nonexistent/tool"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.startError.find("/nonexistent/tool"), std::string::npos);
}

TEST(RunProcess, DeadlineKillsTheWholeGroup) {
  // The grandchild holds stdout open; only a group kill lets the call return.
  const auto t0 = std::chrono::steady_clock::now();
  ProcessOptions options;
  options.deadline = 300ms;
  const auto r = runProcess({"/bin/sh", "-c", "sleep 30 & sleep 30"}, options);
  EXPECT_TRUE(r.timedOut);
  // 10 s leaves slack over the 300 ms deadline yet stays well under the 30 s sleeps.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(RunProcess, DeadlineHoldsAfterTheChildClosesItsOutput) {
  // Orphans of the ended group come back to this process, so their end can be seen.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);
  ProcessOptions options;
  options.deadline = 500ms;
  const auto t0 = std::chrono::steady_clock::now();
  // It names its process group, closes every pipe and goes on running with a child.
  const auto r = runProcess(
      {"/bin/sh", "-c", "echo $$; exec <&- >&- 2>&-; sleep 60 & exec sleep 60"}, options);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.termSignal, SIGKILL);
  EXPECT_FALSE(r.succeeded());
  EXPECT_GE(took, options.deadline);
  EXPECT_LT(took, options.deadline + 5s);
  ASSERT_FALSE(r.out.empty());
  const pid_t group = std::stoi(r.out);
  // The child itself is reaped, not left as a zombie.
  const int signalled = kill(group, 0);
  EXPECT_TRUE(signalled == -1 && errno == ESRCH) << "the child is still there";
  // Its own child ended with the group, by the kill.
  int status = 0;
  ASSERT_GT(waitpid(-group, &status, 0), 0) << std::strerror(errno);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const pid_t more = waitpid(-group, &status, WNOHANG);
  EXPECT_TRUE(more == -1 && errno == ECHILD) << "more of the group: " << more;
}

TEST(RunProcess, ChildInheritsNoDescriptorsAndDefaultSigpipe) {
  UniqueFd leaked(open("/dev/null", O_RDONLY));  // not close-on-exec on purpose
  ASSERT_TRUE(leaked);
  signal(SIGPIPE, SIG_IGN);
  const auto r =
      runProcess({"/bin/sh", "-c", "ls /proc/self/fd | wc -l; grep SigIgn /proc/self/status"});
  signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(r.succeeded()) << r.err;
  // 0, 1, 2 and the fd ls opens for the listing.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "4");
  // An ignored signal stays ignored across exec, so a zero mask means SIGPIPE was reset for the
  // child.
  EXPECT_NE(r.out.find("SigIgn:\t0000000000000000"), std::string::npos) << r.out;
}
