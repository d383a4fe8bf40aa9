#pragma once
// The tunnel engine's configuration file and its log file, both in /tmp.
#include <cstdint>
#include <string>

#include "daemon/Tuning.h"
#include "daemon/system/DaemonError.h"
#include "platform/Result.h"

namespace velmora {

inline constexpr const char* kEngineConfigPath = "/tmp/velmora-daemon-hev.yml";
inline constexpr const char* kEngineLogPath = "/tmp/velmora-daemon-hev.log";

struct EngineConfigValues {
  std::string interfaceName;
  int64_t mtu = tuningDefault("mtu");
  int64_t socksPort = 1082;
  int64_t tcpBufferSize = tuningDefault("tcp-buffer-size");
  int64_t maxSessionCount = tuningDefault("max-session-count");
  std::string logFile = kEngineLogPath;
};

// The thirteen YAML lines, joined by line feeds, none after the last.
std::string engineConfigText(const EngineConfigValues& values);

// Writes the configuration atomically (a random temporary file renamed into place).
Result<void, DaemonError> writeEngineConfig(const std::string& path,
                                            const EngineConfigValues& values);

// The engine appends to its log as root in a folder everyone may write to:
// whatever stands at the path is removed unless it is a regular file of ours.
void prepareEngineLog(const std::string& path);

}  // namespace velmora
