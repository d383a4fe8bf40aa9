/*
 * Runs one engine at a time on the calling thread and lets other threads end it through a socket
 * pair. Start-up reads the configuration, opens the log, event loop and TUN device, then publishes
 * the pair under gControl and hands the read end to the engine; a stop request sends one byte into
 * the write end. closeControl withdraws the pair, which makes later requests return 0 until the
 * next run.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/engine/EngineControl.h"

namespace velmora::engine {

namespace {

// Guards the stop socket pair, the stop-sent flag and the one-run rule between
// start-up, shutdown and stop requests.
std::mutex gControl;
int gEventRead = -1;
std::atomic<int> gEventWrite{-1};
bool gStopSent = false;
bool gActive = false;
// Counts stop bytes over all runs of the process; unlike gStopSent, it is not cleared by a new
// run.
std::atomic<unsigned> gStopBytes{0};

void writePidFile(const std::string& path, const EngineLog& log) {
  // O_NONBLOCK keeps a FIFO at this path from stalling start-up. O_TRUNC is absent because the
  // file may be emptied only after the checks: ftruncate stands last in the chain, so a
  // hard-linked file or one of another user keeps its content.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != geteuid() || ftruncate(fd.get(), 0) != 0) {
    log.write(LogLevel::warn, "pid file " + path + " not written");
    return;
  }
  const std::string text = std::to_string(getpid()) + "\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    log.write(LogLevel::warn, "pid file " + path + " not written");
}

void closeControl() {
  std::lock_guard lock(gControl);
  if (gEventRead >= 0) ::close(gEventRead);
  gEventRead = -1;
  const int w = gEventWrite.exchange(-1);
  if (w >= 0) ::close(w);
  gActive = false;
}

}  // namespace

int startWithReady(const char* configPath, int tunFd, hev_socks5_tunnel_ready_fn ready,
                   void* context, EngineOptions options) {
  auto config = loadEngineConfig(configPath);
  if (!config) {
    std::fprintf(stderr, "tunnel engine: %s\n", config.error().c_str());
    return -1;
  }
  auto log = EngineLog::open(config->logFile, config->logLevel);
  if (!log) return log.error() == LogOpenError::cannotOpen ? -2 : -3;

  if (config->limitNofile) {
    const rlimit rl{config->limitNofile, config->limitNofile};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
      log->write(LogLevel::warn, std::string("limit-nofile: ") + std::strerror(errno));
  }
  if (!config->pidFile.empty()) writePidFile(config->pidFile, *log);

  auto loop = EventLoop::create();
  if (!loop) return -4;

  auto tun = tunFd >= 0 ? TunDevice::adopt(tunFd, false, *log) : TunDevice::openOwn(*config, *log);
  if (!tun) {
    log->write(LogLevel::error, std::string("tun: ") + std::strerror(tun.error()));
    return -5;
  }
  {
    std::lock_guard lock(gControl);
    // A second run stops here before it touches the first one's pair; a device it opened itself
    // closes on return, while a descriptor passed in stays open.
    if (gActive) {
      log->write(LogLevel::error, "another engine run is active");
      return -5;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      log->write(LogLevel::error, std::string("socketpair: ") + std::strerror(errno));
      return -5;
    }
    gEventRead = pair[0];
    gEventWrite.store(pair[1]);
    gStopSent = false;
    gActive = true;
  }
  const int fl = fcntl(gEventRead, F_GETFL);
  if (fl < 0 || fcntl(gEventRead, F_SETFL, fl | O_NONBLOCK) != 0) {
    closeControl();
    return -5;
  }
  auto engine = Engine::create(*config, std::move(*tun), std::move(*loop), *log, gEventRead,
                               std::move(options));
  if (!engine) {
    log->write(LogLevel::error, engine.error());
    closeControl();
    return -5;
  }
  (*engine)->run(ready, context);
  // The engine was given gEventRead, so it is destroyed before closeControl closes that
  // descriptor.
  engine->reset();
  closeControl();
  return 0;
}

unsigned stopBytesSent() {
  return gStopBytes.load();
}

}  // namespace velmora::engine

extern "C" int hev_socks5_tunnel_start_with_ready(const char* config_path, int tun_fd,
                                                  hev_socks5_tunnel_ready_fn ready, void* context) {
  return velmora::engine::startWithReady(config_path, tun_fd, ready, context, {});
}

extern "C" int hev_socks5_tunnel_request_stop(void) {
  using namespace velmora::engine;
  // Waiting for the lock could block the caller, so a busy lock counts as not sent. Once held, it
  // keeps closeControl from closing w between the load and the send.
  std::unique_lock lock(gControl, std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  const int w = gEventWrite.load();
  if (w < 0) return 0;
  if (gStopSent) return 1;
  const char zero = 0;
  if (::send(w, &zero, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) return 0;
  gStopSent = true;
  gStopBytes.fetch_add(1);
  return 1;
}
