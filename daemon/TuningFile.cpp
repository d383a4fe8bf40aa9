/*
 * Reads the tuning file whole, passes its text to parseTuning, reports the result through an
 * optional log callback, and maps the filter settings to DNS record types.
 */
#include "daemon/TuningFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/UniqueFd.h"
#include "platform/Utf8.h"

namespace velmora {

std::optional<std::string> readTuningText(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; fstat on the descriptor
  // then rejects whatever is not a regular file.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error discards what was already collected, so a partial text is never parsed.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!utf8::isValid(text)) return std::nullopt;
  return text;
}

Tuning loadTuning(const std::function<void(const std::string&)>& log, const std::string& path) {
  const std::optional<std::string> text = readTuningText(path);
  if (!text) return Tuning{};
  Tuning tuning = parseTuning(*text);
  // Calling an empty std::function would throw, hence the return before the log lines.
  if (!log) return tuning;
  if (!tuning.accepted.empty()) {
    std::string line = "[tuning] overrides from " + path + ": ";
    for (size_t i = 0; i < tuning.accepted.size(); ++i) line += (i ? " " : "") + tuning.accepted[i];
    log(line);
  }
  for (const std::string& warning : tuning.warnings) log("[tuning] WARN ignored — " + warning);
  return tuning;
}

std::set<uint16_t> dnsFilteredTypes(const Tuning& tuning) {
  std::set<uint16_t> types;
  if (tuning.filterAAAA == 1) types.insert(28);
  // Any value but 1 adds nothing; with both filters on, the set is 28, 64 and 65.
  if (tuning.filterHTTPSRR == 1) types.insert({65, 64});
  return types;
}

}  // namespace velmora
