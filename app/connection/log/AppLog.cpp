/*
 * Turns one text into two log lines: an escaped one that the calling thread writes to standard
 * error itself, and the same text behind a local timestamp, handed to the shared LogFile's queue.
 * The start banner takes that path too, built from the version macros, the process id and what
 * uname and /etc/os-release report.
 */
#include "app/connection/log/AppLog.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "app/connection/log/LogFile.h"

namespace velmora {

namespace {

std::optional<std::string> nonEmpty(const char* value) {
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
  char buffer[64];
  // The remainder takes the sign of the count, so a time 250 ms before the epoch gives -250;
  // adding 1000 and reducing again prints 750.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>((millis.count() + 1000) % 1000));
  return buffer;
}

void appLog(std::string_view text) {
  // Taken before the write, so a slow standard error does not shift the time in the file.
  const auto when = std::chrono::system_clock::now();
  const std::string escaped = escapeLogText(text);
  // The system log: standard error, one write per line so lines never interleave.
  const std::string systemLine = "[Velmora] " + escaped + "\n";
  for (std::size_t done = 0; done < systemLine.size();) {
    const ssize_t n = ::write(STDERR_FILENO, systemLine.data() + done, systemLine.size() - done);
    // A signal that interrupts the write is retried. Another error, or a write of nothing, gives
    // up on standard error only; the line still goes to the file.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  LogFile::shared().append(logTimestamp(when) + " " + escaped + "\n");
}

std::string startupBannerText(const std::optional<std::string>& shortVersion,
                              const std::optional<std::string>& version, long pid,
                              const std::string& systemVersion) {
  return "=== VelmoraConnect " + shortVersion.value_or("?") + " (" + version.value_or("?") +
         ") starting === pid=" + std::to_string(pid) + " " + systemVersion;
}

std::string systemVersionText() {
  std::string text = "Linux";
  utsname names{};
  if (uname(&names) == 0) text = std::string(names.sysname) + " " + names.release;
  // If the file cannot be opened, the first getline fails and the text keeps just the kernel's
  // name and release.
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string name = line.substr(12);
    // The size test keeps a lone quote mark from counting as both the opening and the closing one.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    if (!name.empty()) text += " (" + name + ")";
    break;
  }
  return text;
}

AppVersion appVersion() {
  AppVersion app;
#ifdef VELMORA_SHORT_VERSION
  app.shortVersion = nonEmpty(VELMORA_SHORT_VERSION);
#endif
#ifdef VELMORA_BUILD_VERSION
  app.version = nonEmpty(VELMORA_BUILD_VERSION);
#endif
  return app;
}

void logStartupBanner() {
  const AppVersion app = appVersion();
  appLog(startupBannerText(app.shortVersion, app.version, static_cast<long>(getpid()),
                           systemVersionText()));
}

}  // namespace velmora
