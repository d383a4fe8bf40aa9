#pragma once
// appLog: the application's one log function. Callable from any thread; writes
// "[Velmora] " + text to standard error at once and queues the timestamped line
// for the log file (LogFile::shared()). Control characters in the text are escaped
// in both, since texts from peers end up in log lines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/LogEscape.h"

namespace velmora {

void appLog(std::string_view text);

// Writes the start banner; called once by the application entry.
void logStartupBanner();

// The application's version and build; each empty when the build did not record it.
struct AppVersion {
  std::optional<std::string> shortVersion;
  std::optional<std::string> version;
};
AppVersion appVersion();

// The running system as the banner names it: "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12
// (bookworm))".
std::string systemVersionText();

// The banner line; a missing version reads "?".
std::string startupBannerText(const std::optional<std::string>& shortVersion,
                              const std::optional<std::string>& version, long pid,
                              const std::string& systemVersion);

// "yyyy-MM-dd HH:mm:ss.SSS" in local time.
std::string logTimestamp(std::chrono::system_clock::time_point when);

}  // namespace velmora
