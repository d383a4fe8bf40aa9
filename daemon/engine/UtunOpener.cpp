/*
 * Gives the TUN opener a C entry point and a C++ wrapper that turns its negated errno into an
 * error value: -2, for example, becomes code 2 with the system's text for it.
 */
#include "daemon/engine/UtunOpener.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "daemon/engine/TunDevice.h"

extern "C" int velmora_utun_open(char* name, int name_len) {
  const int fd = velmora::engine::openTunDevice("utun%d", name, name_len);
  return fd;
}

namespace velmora {

Result<Utun, UtunError> openUtun() {
  // Ample for a Linux interface name, which takes at most 16 bytes with its terminator.
  std::array<char, 32> name{};
  const int fd = velmora_utun_open(name.data(), static_cast<int>(name.size()));
  if (fd < 0) {
    const int e = -fd;
    return fail(UtunError{"utun", e, std::string("velmora_utun_open: ") + std::strerror(e)});
  }
  name.back() = '\0';
  return Utun{fd, std::string(name.data())};
}

}  // namespace velmora
