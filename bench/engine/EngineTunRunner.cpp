// Runs the tunnel engine over a new TUN device until SIGINT or SIGTERM.
//   velmora_engine_tun CONFIG [--plain]
// --plain opens the device without the virtio-net header, so without offload.
// Prints "tun NAME" once the link is up and the engine is ready.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "daemon/engine/UtunOpener.h"
#include "daemon/engine/hev-socks5-tunnel.h"
#include "platform/Process.h"

namespace {

// Returns the descriptor or a negative errno, which main turns back into a message.
int openPlain(char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -errno;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The kernel replaces %d with a free number and writes the result back into ifr, so the name can
  // only be copied out after the ioctl.
  std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // Saved first because close may change errno.
    const int e = errno;
    ::close(fd);
    return -e;
  }
  // Copies at most 15 characters; the caller's zero-filled buffer supplies the terminator.
  std::strncpy(name, ifr.ifr_name, IFNAMSIZ - 1);
  return fd;
}

void ready(void* name) {
  std::printf("tun %s\n", static_cast<const char*>(name));
  // Makes the line visible at once to a script reading through a pipe.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CONFIG [--plain]\n", argv[0]);
    return 2;
  }
  const bool plain = argc > 2 && std::strcmp(argv[2], "--plain") == 0;
  char name[IFNAMSIZ] = {};
  const int fd = plain ? openPlain(name) : velmora_utun_open(name, sizeof name);
  if (fd < 0) {
    std::fprintf(stderr, "tun: %s\n", std::strerror(-fd));
    return 1;
  }
  const std::string ip =
      velmora::findExecutable({"/usr/sbin/ip", "/sbin/ip", "/bin/ip"}).value_or("ip");
  for (const auto& argv2 : std::vector<std::vector<std::string>>{
           {ip, "addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", name},
           {ip, "link", "set", "dev", name, "mtu", "1500", "txqueuelen", "5000", "up"}}) {
    if (!velmora::runProcess(argv2).succeeded()) {
      std::fprintf(stderr, "link set-up failed\n");
      return 1;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread is started here, since new threads inherit the mask. Otherwise a
  // signal could end the process by default instead of reaching sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread stopper([&set] {
    int sig = 0;
    sigwait(&set, &sig);
    while (hev_socks5_tunnel_request_stop() != 1) usleep(10000);
  });
  // Blocks in the main thread while the engine runs; stopper ends it by repeating the stop request
  // every 10 ms until that returns 1.
  const int rc = hev_socks5_tunnel_start_with_ready(argv[1], fd, ready, name);
  if (rc != 0) {
    std::fprintf(stderr, "engine: %d\n", rc);
    // stopper may still be waiting for a signal. A normal return would destroy a joinable thread
    // and call std::terminate.
    std::_Exit(1);
  }
  stopper.join();
  ::close(fd);
  return 0;
}
