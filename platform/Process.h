#pragma once
// Child processes: always an argument vector, never a shell. The child gets no
// inherited descriptors beyond stdin/stdout/stderr, default signal dispositions
// (SIGPIPE included) and a process group of its own, so a deadline can end the
// whole group.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct ProcessOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  std::string stdinData;
  // Extra "NAME=value" entries added to the inherited environment.
  std::vector<std::string> extraEnv;
};

struct ProcessResult {
  bool started = false;
  std::string startError;  // why it did not start
  bool timedOut = false;
  int exitStatus = -1;  // exit code when it exited normally
  int termSignal = 0;   // signal that ended it, if any
  std::string out;
  std::string err;
  bool succeeded() const { return started && !timedOut && termSignal == 0 && exitStatus == 0; }
};

// Runs argv[0] (an absolute path, or a name looked up in PATH) to completion.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The first candidate path that is an executable file.
std::optional<std::string> findExecutable(const std::vector<std::string>& candidates);

// A child that runs until stop() or destruction, which end its whole process group.
// Its output goes to `logPath` (or /dev/null when empty).
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  static std::optional<ChildProcess> start(const std::vector<std::string>& argv,
                                           const std::string& logPath = {},
                                           std::string* error = nullptr,
                                           const std::vector<std::string>& extraEnv = {});
  pid_t pid() const { return pid_; }
  bool running();
  // Sends `signal` to the group, waits up to `grace`, then SIGKILL; returns the wait status.
  int stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  int status_ = 0;
};

}  // namespace velmora
