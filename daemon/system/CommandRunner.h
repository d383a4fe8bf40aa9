#pragma once
// Runs system tools (ip, resolvectl) for the daemon: an argument vector, never a
// shell, no inherited descriptors. Components take a CommandRunner so tests can
// record the commands instead of changing the machine.
#include <functional>
#include <string>
#include <vector>

namespace velmora {

struct CommandResult {
  int status = -1;          // exit status; -1 when the tool could not be launched or timed out
  std::string out;          // standard output
  std::string launchError;  // why it could not be launched, when status is -1
  std::string err;          // standard error
};

// `input` is the tool's standard input (empty: none), as `ip -batch -` reads it.
using CommandRunner =
    std::function<CommandResult(const std::vector<std::string>& argv, const std::string& input)>;

// The real runner: waits for the tool, at most 10 seconds.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input = {});

// iproute2's ip at /usr/sbin/ip, /sbin/ip or /bin/ip.
std::string ipToolPath();

}  // namespace velmora
