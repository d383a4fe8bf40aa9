#pragma once
// The tunnel engine's configuration file (in the daemon's run folder) and its log file (in
// the daemon's log folder).
#include <cstdint>
#include <string>

#include "daemon/Tuning.h"
#include "daemon/system/DaemonError.h"
#include "platform/Result.h"

namespace velmora {

inline constexpr const char* engineConfigPath = "/var/run/velmora/velmora-daemon-hev.yml";
inline constexpr const char* defaultEngineLogPath = "/var/log/velmora/velmora-daemon-hev.log";

struct EngineConfigValues {
  std::string interfaceName;
  int64_t mtu = tuningDefault("mtu");
  int64_t socksPort = 1082;
  int64_t tcpBufferSize = tuningDefault("tcp-buffer-size");
  int64_t maxSessionCount = tuningDefault("max-session-count");
  std::string logFile = defaultEngineLogPath;
};

// The thirteen YAML lines, joined by line feeds, none after the last.
std::string engineConfigText(const EngineConfigValues& values);

// Writes the configuration atomically (a random temporary file renamed into place).
Result<void, DaemonError> writeEngineConfig(const std::string& path,
                                            const EngineConfigValues& values);

// Makes the engine's log usable: its folder one of ours, whatever stands at the path
// removed unless it is a regular file of ours with one link. The path the engine may
// append to, or "stderr" when no log file can be had there: a log never stops capture.
std::string prepareEngineLog(const std::string& path);

}  // namespace velmora
