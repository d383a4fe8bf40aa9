#include "daemon/system/DaemonLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "daemon/system/RootFile.h"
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

}  // namespace

void DaemonLogFile::setPath(std::string path) {
  const std::lock_guard<std::mutex> lock(mutex_);
  path_ = std::move(path);
}

void DaemonLogFile::append(const std::string& line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (path_.empty()) return;
  // A link or a file someone else planted is removed and counts as missing.
  if (examineRootFile(path_) == RootFileState::missing) {
    const auto create = [&] {
      return UniqueFd(
          ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    };
    UniqueFd fd = create();
    // The first line of a fresh machine, or after someone removed the folder.
    if (!fd && errno == ENOENT && prepareRootFolder(folderOf(path_))) fd = create();
    if (!fd) return;
    writeFully(fd.get(), line);
    ::fchmod(fd.get(), 0644);
    return;
  }
  UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd || !isOwnSingleFile(fd.get())) return;
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  if (size < 0) return;
  if (static_cast<uint64_t>(size) <= limitBytes) {
    writeFully(fd.get(), line);
    return;
  }
  fd.reset();
  UniqueFd in(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) return;
  std::string kept;
  kept.reserve(keepBytes + line.size());
  if (!readAll(in.get(), size - static_cast<off_t>(keepBytes), kept)) return;
  in.reset();
  kept += line;
  // Checked before the cut: O_TRUNC would empty whatever stands there first.
  UniqueFd out(::open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!out || !isOwnSingleFile(out.get()) || ::ftruncate(out.get(), 0) != 0) return;
  writeFully(out.get(), kept);
}

std::string utcDateText(int64_t secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

std::string daemonLogLine(const std::string& message) {
  std::string line;
  line.reserve(64 + message.size());
  line.append("[").append(utcDateText(std::time(nullptr))).append("] [pid=");
  line.append(std::to_string(::getpid())).append(" uid=").append(std::to_string(::getuid()));
  line.append("] ").append(message).append("\n");
  return line;
}

DaemonLogFile& daemonLogFile() {
  // The program names its file at start; a library user that does not logs to stderr only.
  static DaemonLogFile file("");
  return file;
}

void daemonLog(const std::string& text) {
  const std::string line = daemonLogLine(text);
  writeFully(STDERR_FILENO, line);
  daemonLogFile().append(line);
  const std::lock_guard<std::recursive_mutex> lock(observerMutex);
  if (observer) observer(text);
}

void logPrefixed(const std::string& text, const std::string& tag) {
  daemonLog(tag + text);
}

void setDaemonLogObserver(std::function<void(const std::string&)> fn) {
  const std::lock_guard<std::recursive_mutex> lock(observerMutex);
  observer = std::move(fn);
}

}  // namespace velmora
