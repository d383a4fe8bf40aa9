/*
 * Opens or takes over a TUN descriptor, settles what precedes each packet on it, and moves single
 * frames. A device of the engine's own goes through openOwn, which creates it, configures its
 * interface through a short-lived socket and hands it to adopt; a descriptor from outside enters
 * at adopt directly. What adopt negotiates is kept in vnetBytes_ and offload_, and read and write
 * pass the header along as part of the frame.
 */
#include "daemon/engine/TunDevice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora::engine {

int openTunDevice(const char* pattern, char* name, int nameLen) {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd) return -errno;
  unsigned int features = 0;
  // When the query fails, no feature counts as offered and the device is opened without the
  // virtio-net header.
  if (ioctl(fd.get(), TUNGETFEATURES, &features) != 0) features = 0;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (features & IFF_VNET_HDR) ifr.ifr_flags |= IFF_VNET_HDR;
  std::strncpy(ifr.ifr_name, pattern, IFNAMSIZ - 1);
  // The kernel writes the chosen name back into ifr, so the copy below reports, say, utun0 and not
  // the pattern.
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return -errno;
  if (name && nameLen >= 1) {
    std::strncpy(name, ifr.ifr_name, static_cast<size_t>(nameLen) - 1);
    name[nameLen - 1] = '\0';
  }
  return fd.release();
}

Result<TunDevice, int> TunDevice::adopt(int fd, bool owned, const EngineLog& log) {
  TunDevice d;
  d.fd_ = fd;
  if (owned) d.owned_.reset(fd);
  const int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    const int e = errno;
    log.write(LogLevel::error, "socks5 tunnel non-blocking");
    if (owned) d.owned_.release();  // the caller still owns it on failure
    return fail(e);
  }
  // A descriptor that is not a TUN device (a packet socket in tests) carries
  // plain packets.
  ifreq ifr{};
  if (ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR)) {
    int hdr = static_cast<int>(vnetHeaderBytes);
    if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) == 0) {
      d.vnetBytes_ = vnetHeaderBytes;
      // Offload details travel in the virtio-net header, so this is tried only once the header
      // size is set; a refusal leaves offload_ false and the device in use.
      const unsigned int offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO_ECN;
      if (ioctl(fd, TUNSETOFFLOAD, offload) == 0) {
        d.offload_ = true;
      } else {
        log.write(LogLevel::info, std::string("TUN offload unavailable: ") + std::strerror(errno));
      }
    }
  }
  return d;
}

Result<TunDevice, int> TunDevice::openOwn(const EngineConfig& config, const EngineLog& log) {
  const std::string pattern = config.tunnelName.empty() ? "utun%d" : config.tunnelName;
  char name[IFNAMSIZ] = {};
  const int fd = openTunDevice(pattern.c_str(), name, sizeof name);
  if (fd < 0) return fail(-fd);
  UniqueFd guard(fd);
  UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!ctl) return fail(errno);
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name, IFNAMSIZ);  // NUL-terminated within IFNAMSIZ
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  sin->sin_addr.s_addr = htonl(config.ipv4);
  if (ioctl(ctl.get(), SIOCSIFADDR, &ifr) != 0) return fail(errno);
  ifr.ifr_mtu = config.mtu;
  if (ioctl(ctl.get(), SIOCSIFMTU, &ifr) != 0) return fail(errno);
  ifr.ifr_qlen = 5000;
  if (ioctl(ctl.get(), SIOCSIFTXQLEN, &ifr) != 0) return fail(errno);
  // The ifreq fields after the name share a union, so the name survives from call to call but each
  // value overwrites the last. The flags must be fetched before IFF_UP is added, since the union
  // still holds 5000 from the queue length.
  if (ioctl(ctl.get(), SIOCGIFFLAGS, &ifr) != 0) return fail(errno);
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(ctl.get(), SIOCSIFFLAGS, &ifr) != 0) return fail(errno);
  // On failure adopt leaves the descriptor open, and guard has already let go of it, so it must be
  // closed here by number.
  auto d = adopt(guard.release(), true, log);
  if (!d) ::close(fd);
  return d;
}

TunDevice::~TunDevice() = default;

ssize_t TunDevice::read(uint8_t* buffer, size_t capacity) const {
  ssize_t n;
  do n = ::read(fd_, buffer, capacity);
  while (n < 0 && errno == EINTR);
  return n;
}

bool TunDevice::write(const uint8_t* frame, size_t length) const {
  ssize_t n;
  do n = ::write(fd_, frame, length);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(length);
}

}  // namespace velmora::engine
