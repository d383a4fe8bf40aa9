#include "daemon/EngineConfigFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "daemon/system/RootFile.h"
#include "platform/UniqueFd.h"

namespace velmora {

std::string engineConfigText(const EngineConfigValues& v) {
  return "tunnel:\n"
         "  name: " +
         v.interfaceName +
         "\n"
         "  mtu: " +
         std::to_string(v.mtu) +
         "\n"
         "  ipv4: 10.255.0.1\n"
         "socks5:\n"
         "  port: " +
         std::to_string(v.socksPort) +
         "\n"
         "  address: 127.0.0.1\n"
         "  udp: 'udp'\n"
         "misc:\n"
         "  log-file: " +
         v.logFile +
         "\n"
         "  log-level: warn\n"
         "  tcp-buffer-size: " +
         std::to_string(v.tcpBufferSize) +
         "\n"
         "  max-session-count: " +
         std::to_string(v.maxSessionCount);
}

Result<void, DaemonError> writeEngineConfig(const std::string& path,
                                            const EngineConfigValues& values) {
  const auto written = writeFileAtomically(path, engineConfigText(values), 0644);
  if (!written) return fail(daemonError(written.error().text));
  return {};
}

std::string prepareEngineLog(const std::string& path) {
  if (!prepareRootFolder(folderOf(path))) return "stderr";
  examineRootFile(path);
  // O_NOFOLLOW refuses a symlink as last component, and O_NONBLOCK keeps a FIFO from hanging the
  // open. The ownership check then looks at the file really opened, not at the path again.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  // fchmod follows because the umask can narrow the mode passed to open.
  if (!fd || !isOwnSingleFile(fd.get())) return "stderr";
  ::fchmod(fd.get(), 0644);
  return path;
}

}  // namespace velmora
