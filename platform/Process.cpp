/*
 * Starts children by fork and exec and sees them through to their reaping, in two ways. One call
 * feeds stdin, collects both outputs in a single poll loop and returns when the child is done or
 * its deadline has passed; the other hands back an owner object that is asked or told to stop
 * later. Both go through the same spawn step, which reports a failed exec as a start error. A pid
 * may be used for signals to the group only while its owner still holds it, so each path clears or
 * drops it after the reaping wait.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/UniqueFd.h"

extern char** environ;

namespace velmora {

namespace {

// The null-terminated pointer array that exec expects. The pointers lead into `storage`, so it
// must not change after construction, and a copied Argv would still point into the source's
// strings.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  explicit Argv(std::vector<std::string> s) : storage(std::move(s)) {
    for (auto& a : storage) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
};

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& x : extra) {
    const auto eq = x.find('=');
    // The key keeps its '=', so "A=1" replaces "A=0" but leaves "AB=2" alone. With duplicates in
    // `extra`, the last one wins.
    const std::string key = x.substr(0, eq + 1);
    std::erase_if(env, [&](const std::string& v) { return v.rfind(key, 0) == 0; });
    env.push_back(x);
  }
  return env;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void childExec(const Argv& argv, const Argv& env, int in, int out, int err,
                            int report) {
  // The signal mask and ignored signals survive exec, so both are reset here; otherwise the
  // program would start with whatever the calling thread had blocked.
  setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  // dup2 clears close-on-exec on the copies, so 0-2 stay open across exec while the pipe originals
  // do not.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    const int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  // Keep only 0-2 and the exec report pipe (close-on-exec) open.
  const long maxFd = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); ++fd) {
    if (fd != report) close(fd);
  }
  const char* file = argv.ptrs[0];
  if (std::strchr(file, '/')) {
    execve(file, argv.ptrs.data(), env.ptrs.data());
  } else {
    // execvp takes no environment argument and reads `environ`; the assignment changes the child's
    // copy only.
    environ = const_cast<char**>(env.ptrs.data());
    execvp(file, argv.ptrs.data());
  }
  const int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv, int in,
            int out, int err, std::string* error) {
  if (args.empty()) {
    if (error) *error = "empty argument vector";
    return -1;
  }
  // Both vectors are built before the fork because allocating memory in the child could deadlock
  // on a lock that another thread held.
  const Argv argv(args);
  const Argv env(mergedEnv(extraEnv));
  int reportPipe[2];
  if (pipe2(reportPipe, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + std::strerror(errno);
    return -1;
  }
  UniqueFd reportRead(reportPipe[0]);
  UniqueFd reportWrite(reportPipe[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (pid == 0) childExec(argv, env, in, out, err, reportWrite.get());
  setpgid(pid, pid);  // also in the parent, so kill(-pid) works at once
  // The parent must drop its write end before reading, or the read would never see end of file. A
  // successful exec closes the child's end and the read returns 0; a failed one delivers the
  // errno, for example ENOENT for a missing program.
  reportWrite.reset();
  int childErrno = 0;
  ssize_t n;
  do {
    n = read(reportRead.get(), &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    // The failed child is reaped here, so a caller that gets -1 has nothing to wait for.
    waitpid(pid, nullptr, 0);
    if (error) *error = args[0] + ": " + std::strerror(childErrno);
    return -1;
  }
  return pid;
}

// A descriptor that turns readable when the child exits; none where the kernel has
// no pidfd_open.
int openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  // Gives -1 too when the running kernel refuses the call; runProcess then polls for the exit
  // instead.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Whether the child has exited, leaving it unreaped.
bool hasExited(pid_t pid) {
  // Zeroed first: with WNOHANG, waitid also succeeds when nothing has exited, and si_pid then
  // stays 0.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // not ours to wait for any more
  }
  return info.si_pid == pid;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return result.startError = "pipe failed", result;
  UniqueFd inR(inPipe[0]), inW(inPipe[1]);
  if (pipe2(outPipe, O_CLOEXEC) != 0) return result.startError = "pipe failed", result;
  UniqueFd outR(outPipe[0]), outW(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) return result.startError = "pipe failed", result;
  UniqueFd errR(errPipe[0]), errW(errPipe[1]);

  const pid_t pid =
      spawn(argv, options.extraEnv, inR.get(), outW.get(), errW.get(), &result.startError);
  // The parent's copies of the child's ends must go, or outR and errR would never reach end of
  // file.
  inR.reset();
  outW.reset();
  errW.reset();
  if (pid < 0) return result;
  result.started = true;

  // A blocking write of large input could hang both sides: the child stuck on a full output pipe,
  // the parent stuck on stdin.
  fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  size_t inOffset = 0;
  // With no input the child reads end of file at once.
  if (options.stdinData.empty()) inW.reset();

  // The deadline covers the child's whole life, not only its output: a child that
  // closes its pipes and keeps running must not hold the caller. Its exit is watched
  // without reaping it, so that its pid (the group's id) stays ours until the end.
  UniqueFd exitFd(openPidFd(pid));
  bool exited = false;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  char buf[16384];
  // All three conditions must clear: a descendant that still holds an output pipe keeps the loop
  // going after the child's exit, up to the deadline.
  while (outR || errR || !exited) {
    pollfd fds[4];
    int n = 0;
    if (outR) fds[n++] = {outR.get(), POLLIN, 0};
    if (errR) fds[n++] = {errR.get(), POLLIN, 0};
    if (inW) fds[n++] = {inW.get(), POLLOUT, 0};
    if (exitFd && !exited) fds[n++] = {exitFd.get(), POLLIN, 0};
    // The cast truncates, so less than a millisecond left already counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    // Without a pid descriptor the exit is looked for every few milliseconds.
    const auto wait = exitFd || exited ? left : std::min(left, std::chrono::milliseconds(10));
    const int r = poll(fds, n, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (!exited) exited = hasExited(pid);
    for (int i = 0; i < n; ++i) {
      // The pid descriptor serves only to wake poll; hasExited above has already recorded the
      // exit.
      if (!fds[i].revents || fds[i].fd == exitFd.get()) continue;
      if (inW && fds[i].fd == inW.get()) {
        const ssize_t w = write(inW.get(), options.stdinData.data() + inOffset,
                                options.stdinData.size() - inOffset);
        if (w > 0) inOffset += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) inW.reset();
        // Closing after the last byte gives the child its end of file; a partial write only moves
        // the offset for the next round.
        if (inW && inOffset >= options.stdinData.size()) inW.reset();
        continue;
      }
      UniqueFd& src = (outR && fds[i].fd == outR.get()) ? outR : errR;
      std::string& dst = (&src == &outR) ? result.out : result.err;
      const ssize_t got = read(src.get(), buf, sizeof buf);
      if (got > 0) {
        dst.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        src.reset();
      }
    }
  }
  // Killing comes before the reaping wait, while the unreaped child still reserves the group's id.
  if (result.timedOut) kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives exitStatus 3 and termSignal 0. After a timeout exitStatus can still be 0, if
  // the child had finished and a descendant held the pipes, so timedOut must be checked as well.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

std::optional<std::string> findExecutable(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    struct stat st {};
    // The regular-file test matters because directories also pass X_OK. Symbolic links are
    // followed, and the earliest match in the list wins.
    if (stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(c.c_str(), X_OK) == 0) return c;
  }
  return std::nullopt;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_) {
  // Leaves the source without a child, so its destructor does not stop the one just handed over.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child already held is stopped first, which can block for the default grace period.
    if (pid_ > 0) stop();
    pid_ = other.pid_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

std::optional<ChildProcess> ChildProcess::start(const std::vector<std::string>& argv,
                                                const std::string& logPath, std::string* error,
                                                const std::vector<std::string>& extraEnv) {
  // Opened for reading and writing because it serves as stdin and, without a log path, as the
  // output too.
  UniqueFd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
  UniqueFd log(
      logPath.empty()
          ? dup(devnull.get())
          : open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!devnull || !log) {
    if (error) *error = std::string("cannot open output: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t pid = spawn(argv, extraEnv, devnull.get(), log.get(), log.get(), error);
  if (pid < 0) return std::nullopt;
  return ChildProcess(pid);
}

// Also reaps: once the exit is seen, the status is kept for a later stop() and pid() becomes -1.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  const pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    kill(-pid_, SIGKILL);  // the group may have outlived its leader
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::stop(int sig, std::chrono::milliseconds grace) {
  // With no child left, returns the status saved when it was reaped, or 0 if there never was one.
  if (pid_ <= 0) return status_;
  kill(-pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      // The grace period ends with the leader: other members of the group are killed at once.
      kill(-pid_, SIGKILL);
      pid_ = -1;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Reached when the grace runs out, or directly after `sig` when it is zero. SIGKILL cannot be
  // caught, so the wait below has no time limit.
  kill(-pid_, SIGKILL);
  while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

}  // namespace velmora
