#pragma once
// The engine's YAML configuration (sections tunnel, socks5, misc), read with
// libyaml. Parsing is pure, so tests need no files.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Result.h"

namespace velmora::engine {

enum class LogLevel { debug, info, warn, error };

struct EngineConfig {
  std::string tunnelName;     // tunnel.name: used when the engine opens a device itself
  int mtu = 0;                // tunnel.mtu
  uint32_t ipv4 = 0;          // tunnel.ipv4, host order: the listeners' address
  uint32_t socksAddress = 0;  // socks5.address, host order
  uint16_t socksPort = 0;     // socks5.port
  std::string udpMode;        // socks5.udp: only "udp" (UDP ASSOCIATE) is spoken
  std::string logFile;        // misc.log-file: a path, "stderr", "stdout", or empty for none
  LogLevel logLevel = LogLevel::warn;
  int tcpBufferBytes = 0;    // misc.tcp-buffer-size: relay buffer per direction
  int maxSessionCount = 0;   // misc.max-session-count: 0 means no limit
  std::string pidFile;       // misc.pid-file: optional
  uint64_t limitNofile = 0;  // misc.limit-nofile: 0 leaves the limit alone
};

// Every optional setting's default, in one place.
EngineConfig defaultEngineConfig();

// Reads a configuration text; the error names the key and what is wrong.
Result<EngineConfig, std::string> parseEngineConfig(std::string_view yaml);

// Reads the file at `path` (at most 64 KiB) and parses it.
Result<EngineConfig, std::string> loadEngineConfig(const char* path);

}  // namespace velmora::engine
