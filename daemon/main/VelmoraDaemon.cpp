// VelmoraDaemon: the root daemon that captures the machine's IPv4 traffic and
// DNS into the application's SOCKS5 proxy. Reads no options and no environment.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "daemon/DaemonTunnelResources.h"
#include "daemon/TunnelManager.h"
#include "daemon/engine/hev-socks5-tunnel.h"
#include "daemon/system/DaemonLog.h"
#include "daemon/system/DaemonProcess.h"
#include "daemon/system/RootFile.h"

using namespace velmora;

int main(int argc, char** argv) {
  ::umask(022);
  daemonLogFile().setPath(daemonLogPath);
  daemonLog(std::string("=== VelmoraDaemon starting === build=[") + daemonBuildTag + "]");
  if (argc >= 1) {
    struct stat st {};
    if (::stat(argv[0], &st) == 0) {
      daemonLog(std::string("binary ") + argv[0] + " mtime=" + utcDateText(st.st_mtime));
    }
  }
  raiseOpenFilesLimit();
  // Pid, lock, route state and the engine configuration live in a folder only root may write.
  if (const auto folder = prepareRootFolder(daemonRunDir); !folder) {
    daemonLog("WARN: " + folder.error());
  }
  // The descriptor stays open for the life of the process: it holds the lock.
  const int lock = acquireSingleInstanceLock(daemonLockPath);
  if (lock == anotherInstance) return 0;
  (void)lock;
  (void)writeFileAtomically(daemonPidPath, std::to_string(::getpid()) + "\n", 0644);

  TunnelManager::Options options;
  options.makeResources = [settings = DaemonResourceSettings{}](const DaemonConfig& config) {
    return std::make_shared<DaemonTunnelResources>(config, settings);
  };
  options.requestEngineStop = [] { return hev_socks5_tunnel_request_stop(); };
  const auto manager = TunnelManager::create(std::move(options));

  // The main run loop: it services the signal handlers.
  asio::io_context mainLoop(1);
  ::signal(SIGPIPE, SIG_IGN);
  asio::signal_set signals(mainLoop, SIGTERM, SIGINT);
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& ec,
                                                                  int sig) {
    if (ec) return;
    daemonLog(sig == SIGTERM ? "SIGTERM — tearing down + exiting"
                             : "SIGINT — tearing down + exiting");
    // The stop is complete before the exit; nothing on the tunnel queue waits for this thread.
    manager->queue()->sync([&] { manager->disable(); });
    removePath(daemonPidPath);
    // The engine is not awaited: the tunnel interface goes away with the process.
    std::_Exit(0);
  };
  signals.async_wait(onSignal);

  if (const auto started = manager->start(); !started) {
    daemonLog("ERROR: cannot open the control socket: " + started.error());
    removePath(daemonPidPath);
    return 1;
  }
  daemonLog("entering RunLoop — daemon is alive");
  const auto work = asio::make_work_guard(mainLoop);
  mainLoop.run();
  return 0;
}
