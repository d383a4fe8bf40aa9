#pragma once
// The engine's TUN descriptor. With a virtio-net header and offload the kernel
// hands over and takes back TCP segments of up to 64 KiB whose checksums are
// left for it to finish, so the engine touches one packet per 64 KiB instead of
// one per MTU. Owned by one engine run; engine thread only.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "daemon/engine/EngineConfig.h"
#include "daemon/engine/EngineLog.h"
#include "daemon/engine/Packet.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora::engine {

// Opens /dev/net/tun as an IFF_TUN | IFF_NO_PI device named by `pattern`
// ("utun%d" lets the kernel choose the unit), close-on-exec, asking for a
// virtio-net header where the kernel offers it. Returns the descriptor or the
// negated errno, leaving nothing open; writes the name when `name` is not null.
int openTunDevice(const char* pattern, char* name, int nameLen);

// The largest frame the device can deliver: a 64 KiB packet after the header.
inline constexpr size_t maxFrameBytes = 10 + 65535;

class TunDevice {
 public:
  // Takes `fd` for the engine: non-blocking, header and offload negotiated. The
  // descriptor is closed at the end only when `owned`. Fails with the errno.
  static Result<TunDevice, int> adopt(int fd, bool owned, const EngineLog& log);

  // Opens and configures a device of the engine's own (tunnel.name, mtu, ipv4,
  // up, a long transmit queue).
  static Result<TunDevice, int> openOwn(const EngineConfig& config, const EngineLog& log);

  TunDevice(TunDevice&&) noexcept = default;
  TunDevice& operator=(TunDevice&&) noexcept = default;
  ~TunDevice();

  int fd() const { return fd_; }
  size_t vnetBytes() const { return vnetBytes_; }
  bool offload() const { return offload_; }

  // One frame, or -1 with errno (EAGAIN when none is queued).
  ssize_t read(uint8_t* buffer, size_t capacity) const;
  // One frame; a full device queue drops it, as a link would.
  bool write(const uint8_t* frame, size_t length) const;

 private:
  TunDevice() = default;
  int fd_ = -1;
  UniqueFd owned_;
  size_t vnetBytes_ = 0;
  bool offload_ = false;
};

}  // namespace velmora::engine
