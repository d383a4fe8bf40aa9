/*
 * Runs a command with a 10 s deadline and folds the outcome into either an exit status or a launch
 * error.
 */
#include "daemon/system/CommandRunner.h"

#include "platform/Process.h"

namespace velmora {

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input) {
  ProcessOptions options;
  options.deadline = std::chrono::seconds(10);
  options.stdinData = input;
  const ProcessResult r = runProcess(argv, options);
  CommandResult result;
  result.out = r.out;
  result.err = r.err;
  if (!r.started) {
    result.launchError = r.startError.empty() ? "cannot launch" : r.startError;
    return result;
  }
  if (r.timedOut) {
    result.launchError = "timed out";
    return result;
  }
  // Death by a signal is reported the way shells do it: signal 9 gives 137.
  result.status = r.termSignal != 0 ? 128 + r.termSignal : r.exitStatus;
  return result;
}

std::string ipToolPath() {
  // Looked up once, on the first call; later calls reuse the answer even if the tool has moved.
  static const std::string path =
      findExecutable({"/usr/sbin/ip", "/sbin/ip", "/bin/ip"}).value_or("/sbin/ip");
  return path;
}

}  // namespace velmora
