#pragma once
// A CommandRunner that records every command and answers from a script, so
// components that run ip or resolvectl can be tested without changing a machine.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/system/CommandRunner.h"

namespace velmora::testsupport {

class FakeCommands {
 public:
  // Decides the result of one command; the default answers status 0, no output.
  std::function<CommandResult(const std::vector<std::string>&)> answer =
      [](const std::vector<std::string>&) {
        return CommandResult{0, "", "", ""};
      };
  // Runs before each answer, e.g. to snapshot a file the command depends on.
  std::function<void(const std::vector<std::string>&)> onCommand;

  CommandRunner runner() {
    return [this](const std::vector<std::string>& argv, const std::string& input) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        commands.push_back(argv);
        inputs.push_back(input);
      }
      if (onCommand) onCommand(argv);
      return answer(argv);
    };
  }

  // Each command with its program path dropped, joined by blanks.
  std::vector<std::string> lines() const {
    const std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& c : commands) {
      std::string s;
      for (size_t i = 1; i < c.size(); ++i) s += (i > 1 ? " " : "") + c[i];
      out.push_back(s);
    }
    return out;
  }

  // The standard input of the last command (what a batch reads).
  std::string lastInput() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return inputs.empty() ? std::string() : inputs.back();
  }

  mutable std::mutex mutex;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> inputs;
};

// Collects log lines handed to a component's logger.
struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> logger() {
    return [this](const std::string& s) {
      const std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(s);
    };
  }
  std::vector<std::string> snapshot() {
    const std::lock_guard<std::mutex> lock(mutex);
    return lines;
  }
};

}  // namespace velmora::testsupport
