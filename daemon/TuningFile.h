#pragma once
// The optional tuning file: where it lives, reading it, and the log lines that
// report what it changed. Read afresh by each caller; nothing is cached.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "daemon/Tuning.h"

namespace velmora {

inline constexpr const char* tuningFilePath = "/etc/velmora/tuning.conf";

// The file's text when it can be read and is valid UTF-8; none otherwise
// (missing, no access, not a regular file, not UTF-8).
std::optional<std::string> readTuningText(const std::string& path = tuningFilePath);

// Reads and parses the file; defaults when it cannot be read. When `log` is set it
// gets whole daemon-log lines, tag included: one "[tuning] overrides from ..." line
// when settings were accepted, then one "[tuning] WARN ignored — " line per warning.
// An unreadable file logs nothing.
Tuning loadTuning(const std::function<void(const std::string&)>& log = {},
                  const std::string& path = tuningFilePath);

// The DNS query types the proxy answers empty for these values: 28 (AAAA) when
// filter-aaaa is 1, 65 (HTTPS) and 64 (SVCB) when filter-https-rr is 1.
std::set<uint16_t> dnsFilteredTypes(const Tuning& tuning);

}  // namespace velmora
