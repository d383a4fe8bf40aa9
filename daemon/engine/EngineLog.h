#pragma once
// The engine's log: lines appended to its log file, filtered by level. Owned by
// one engine run and written only on the engine's thread.
#include <string>
#include <string_view>

#include "daemon/engine/EngineConfig.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora::engine {

enum class LogOpenError {
  cannotOpen,  // open failed (missing folder, permissions)
  refused,     // a link, not a regular file, several links, or another user's file
};

class EngineLog {
 public:
  EngineLog() = default;  // logs nothing

  // `path` may be empty (no log), "stderr" or "stdout". A file lies in a folder
  // anyone can write to, and the engine runs as root, so it is opened without
  // following a link and kept only when it is a regular file with one link,
  // owned by the engine's own user.
  static Result<EngineLog, LogOpenError> open(const std::string& path, LogLevel level);

  bool enabled(LogLevel level) const { return fd_ >= 0 && level >= level_; }
  void write(LogLevel level, std::string_view text) const;

 private:
  UniqueFd owned_;
  int fd_ = -1;
  LogLevel level_ = LogLevel::warn;
};

}  // namespace velmora::engine
