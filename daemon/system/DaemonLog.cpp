#include "daemon/system/DaemonLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "daemon/system/RootFile.h"
#include "platform/LogEscape.h"
#include "platform/UniqueFd.h"

namespace velmora {

namespace {

bool readAll(int fd, off_t from, std::string& out) {
  char buf[65536];
  for (off_t at = from;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Held while the observer runs, so that clearing it waits for a call in flight
// (the observer's owner may be destroyed right after). Recursive: an observer may log.
std::recursive_mutex observerMutex;
std::function<void(const std::string&)> observer;

// Whether `name` in the folder `at` is a file of ours (see isOwnSingleFile); anything else
// there, a link or a folder included, is removed (never a link's target).
bool examineEntry(int at, const std::string& name) {
  UniqueFd entry(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return false;
  if (isOwnSingleFile(entry.get())) return true;
  if (::unlinkat(at, name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  return false;
}

}  // namespace

void DaemonLogFile::setPath(std::string path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  path_ = std::move(path);
}

void DaemonLogFile::append(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return;
  const std::string dir = folderOf(path_);
  const UniqueFd folder = openLogFolder(dir);
  if (!folder) return;
  const auto slash = path_.rfind('/');
  const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const int at = folder.get();
  // Every open below is relative to the checked folder, so a folder swapped after the
  // check is never written to.
  const auto openFile = [&](int flags) {
    return UniqueFd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  };
  // A link or a file someone else planted is removed and counts as missing.
  if (!examineEntry(at, name)) {
    UniqueFd fd(::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0644));
    if (!fd) return;
    writeFully(fd.get(), line);
    ::fchmod(fd.get(), 0644);
    return;
  }
  UniqueFd fd = openFile(O_WRONLY);
  if (!fd || !isOwnSingleFile(fd.get())) return;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return;
  if (static_cast<uint64_t>(size) <= limitBytes) {
    writeFully(fd.get(), line);
    return;
  }
  fd.reset();
  UniqueFd in = openFile(O_RDONLY);
  if (!in) return;
  std::string kept;
  kept.reserve(keepBytes + line.size());
  if (!readAll(in.get(), size - static_cast<off_t>(keepBytes), kept)) return;
  in.reset();
  kept += line;
  // Checked before the cut: O_TRUNC would empty whatever stands there first.
  UniqueFd out = openFile(O_WRONLY);
  if (!out || !isOwnSingleFile(out.get()) || ::ftruncate(out.get(), 0) != 0) return;
  writeFully(out.get(), kept);
}

UniqueFd DaemonLogFile::openLogFolder(const std::string& dir) {
  const auto openOwn = [&] {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The test prepareRootFolder makes, on the descriptor that will be used.
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return UniqueFd();
    return fd;
  };
  UniqueFd fd = openOwn();
  if (!fd) {
    // Missing (a fresh machine, or removed), a link, or a folder others may write to.
    const auto prepared = prepareRootFolder(dir);
    if (prepared) fd = openOwn();
    if (!fd && !folderRefused_) {
      // Said once per spell, on standard error, which still gets every line.
      const std::string why = prepared ? dir + " is not a folder of ours" : prepared.error();
      writeFully(STDERR_FILENO,
                 daemonLogLine("WARN: " + why + " — log lines go to standard error only"));
    }
  }
  folderRefused_ = !fd;
  return fd;
}

std::string utcDateText(int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

namespace {

std::string lineOf(const std::string& escapedMessage) {
  std::string line;
  line.reserve(64 + escapedMessage.size());
  line.append("[").append(utcDateText(std::time(nullptr))).append("] [pid=");
  line.append(std::to_string(::getpid())).append(" uid=").append(std::to_string(::getuid()));
  line.append("] ").append(escapedMessage).append("\n");
  return line;
}

}  // namespace

std::string daemonLogLine(const std::string& message) {
  return lineOf(escapeLogText(message));
}

DaemonLogFile& daemonLogFile() {
  // The program names its file at start; a library user that does not logs to stderr only.
  static DaemonLogFile file("");
  return file;
}

void daemonLog(const std::string& text) {
  // Escaped here, where every line passes: names from DNS queries, peers' paths and error
  // texts from outside reach the log through many callers, and none may forge a line.
  const std::string message = escapeLogText(text);
  const std::string line = lineOf(message);
  writeFully(STDERR_FILENO, line);
  daemonLogFile().append(line);
  const std::lock_guard<std::recursive_mutex> lock(observerMutex);
  if (observer) observer(message);
}

void logPrefixed(const std::string& text, const std::string& tag) {
  daemonLog(tag + text);
}

void setDaemonLogObserver(std::function<void(const std::string&)> fn) {
  const std::lock_guard<std::recursive_mutex> lock(observerMutex);
  observer = std::move(fn);
}

}  // namespace velmora
