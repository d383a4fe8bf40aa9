#pragma once
// The daemon's one log: every line goes to standard error and to
// /var/log/velmora/velmora-daemon.log as "[UTC date] [pid=P uid=U] message". Callable from
// any thread; the file work runs under one process-wide lock.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "platform/UniqueFd.h"

namespace velmora {

// One log file with the size cut: past `limitBytes` the file keeps its last
// `keepBytes` before the next line is appended.
class DaemonLogFile {
 public:
  static constexpr uint64_t limitBytes = 0x500000;
  static constexpr uint64_t keepBytes = 0x280000;

  explicit DaemonLogFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  void setPath(std::string path);

  // Appends one complete line (with its line feed). Never fails visibly. The folder is
  // checked at every open as the daemon's other folders are: not a link, ours, writable
  // by no one else; otherwise it is made so, and when that fails the line is not written.
  void append(const std::string& line);

 private:
  // The folder, opened without following a link, once it passes; invalid when it cannot.
  UniqueFd openLogFolder(const std::string& dir);

  std::mutex mutex_;
  std::string path_;
  bool folderRefused_ = false;  // the last open found no usable folder (warned once)
};

inline constexpr const char* daemonLogPath = "/var/log/velmora/velmora-daemon.log";

// "[2026-11-10 09:15:02 +0000] [pid=1 uid=0] " + message + "\n", the message's control
// characters escaped (escapeLogText), so that one call is always one line.
std::string daemonLogLine(const std::string& message);

// The date as the log writes it: "yyyy-MM-dd HH:mm:ss +0000", UTC.
std::string utcDateText(int64_t secondsSinceEpoch);

// Writes one line to standard error and the daemon's log file; `text` may carry anything
// from outside: it is escaped as daemonLogLine says.
void daemonLog(const std::string& text);

// daemonLog(tag + text); tags such as "[routes] " carry their blank.
void logPrefixed(const std::string& text, const std::string& tag);

// The process-wide log file: no file (standard error only) until the program points it at
// daemonLogPath; tests point it at a folder of their own.
DaemonLogFile& daemonLogFile();

// Also hands every message (escaped, without the line's prefix) to `observer`; tests use
// it to read what a component logged. An empty function removes it.
void setDaemonLogObserver(std::function<void(const std::string&)> observer);

}  // namespace velmora
