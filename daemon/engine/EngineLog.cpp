/*
 * Opens the log's destination once, then appends one formatted line for each message that passes
 * the level filter. Opening either borrows a standard stream or takes ownership of a file whose
 * open descriptor passed the checks.
 */
#include "daemon/engine/EngineLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace velmora::engine {

Result<EngineLog, LogOpenError> EngineLog::open(const std::string& path, LogLevel level) {
  EngineLog log;
  log.level_ = level;
  if (path.empty()) return log;
  if (path == "stderr") {
    // owned_ stays empty for the standard streams, so destroying the log does not close them.
    log.fd_ = STDERR_FILENO;
    return log;
  }
  if (path == "stdout") {
    log.fd_ = STDOUT_FILENO;
    return log;
  }
  // O_NONBLOCK makes a FIFO without a reader fail at once, where a plain open would wait for one.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0644));
  // A link (ELOOP), a FIFO or device (ENXIO) or a folder (EISDIR) stands there.
  if (!fd)
    return fail(errno == ELOOP || errno == ENXIO || errno == EISDIR ? LogOpenError::refused
                                                                    : LogOpenError::cannotOpen);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(LogOpenError::cannotOpen);
  // Catches what open lets through, such as a FIFO that has a reader or a second hard link to a
  // file.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())
    return fail(LogOpenError::refused);
  const int flags = fcntl(fd.get(), F_GETFL);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Taken before the move, which empties fd.
  log.fd_ = fd.get();
  log.owned_ = std::move(fd);
  return log;
}

void EngineLog::write(LogLevel level, std::string_view text) const {
  if (!enabled(level)) return;
  // Indexed by the LogLevel value, so the order must match the enum.
  static constexpr const char* tags[] = {"D", "I", "W", "E"};
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  // The text around the message takes 31 bytes, so 40 avoids a second allocation.
  line.reserve(text.size() + 40);
  line.append("[").append(stamp, n);
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms));
  line.append(frac).append("] [").append(tags[static_cast<int>(level)]).append("] ");
  line.append(text).push_back('\n');
  // One write per line keeps lines whole in an O_APPEND file.
  const ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

}  // namespace velmora::engine
