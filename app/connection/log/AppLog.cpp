/*
 * Formats log lines and sends each to two places: standard error, written directly by the calling
 * thread, and the log file, whose write is handed to LogFile's queue. appLog escapes the text once
 * and uses that result for both, so a line break inside the text cannot split an entry; the file's
 * copy also gets a timestamp. The functions here keep no state of their own, so appLog needs no
 * lock. The startup banner takes the same path once its version and system texts are collected.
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

void appendHex(std::string& out, const char* format, unsigned value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, format, value);
  out += buffer;
}

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t sequenceLength(std::string_view text, std::size_t i, char32_t& codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // The lead byte is read before any length check, so the caller must pass i < text.size().
  // codePoint means something only when the result is not 0, since a sequence that breaks off
  // leaves it half built.
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char b = byte(k);
    // Only the second byte has a narrowed range; later ones take the full 0x80 to 0xBF. E0 80 80
    // fails here because 0x80 is below 0xA0.
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
    // Each continuation byte adds six bits. E2 80 A8 starts as 0x2, becomes 0x80, then 0x2028, the
    // line separator that escapeLogText escapes.
    codePoint = (codePoint << 6) | (b & 0x3F);
  }
  return length;
}

// Tests the pointer before reading through it, and turns an empty string into nothing so that the
// banner prints "?" for it.
std::optional<std::string> nonEmpty(const char* value) {
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string escapeLogText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Through unsigned char, so bytes from 0x80 up do not turn negative and pass for ASCII in the
    // comparison below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, "\\x%02x", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t codePoint = 0;
    const std::size_t length = sequenceLength(text, i, codePoint);
    // Only the bad byte is consumed and decoding restarts at the next one, so valid text after it
    // survives: C3 41 becomes \xc3 followed by A.
    if (length == 0) {
      appendHex(out, "\\x%02x", c);
      ++i;
      continue;
    }
    if ((codePoint >= 0x80 && codePoint <= 0x9F) || codePoint == 0x2028 || codePoint == 0x2029) {
      appendHex(out, "\\u%04X", static_cast<unsigned>(codePoint));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string logTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r fills the caller's own struct, which matters because several threads may log at
  // once.
  localtime_r(&seconds, &local);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()) % 1000;
  char buffer[64];
  // The added 1000 keeps the milliseconds in 0 to 999 for times before the epoch, where the
  // remainder is negative: -250 gives 750.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>((millis.count() + 1000) % 1000));
  return buffer;
}

void appLog(std::string_view text) {
  // Taken before the write to standard error, so a slow reader there does not shift the time
  // recorded in the file.
  const auto when = std::chrono::system_clock::now();
  const std::string escaped = escapeLogText(text);
  // The system log: standard error, one write per line so lines never interleave.
  const std::string systemLine = "[Velmora] " + escaped + "\n";
  for (std::size_t done = 0; done < systemLine.size();) {
    const ssize_t n = ::write(STDERR_FILENO, systemLine.data() + done, systemLine.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Gives up on standard error only; the line is still queued for the file below.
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
  // If uname fails, the plain "Linux" set above stays. An unreadable os-release just leaves out
  // the part in parentheses.
  if (uname(&names) == 0) text = std::string(names.sysname) + " " + names.release;
  std::ifstream release("/etc/os-release");
  for (std::string line; std::getline(release, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    // 12 is the length of "PRETTY_NAME=".
    std::string name = line.substr(12);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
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
  // The macro must expand to a C string. When it is undefined the field stays empty, and an empty
  // string gives the same result.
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
