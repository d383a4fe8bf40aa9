/*
 * Creates pipes against a shared counter and keeps that counter exact as they are moved and
 * destroyed. open() raises it once, and whichever object ends up holding inUse_ lowers it once;
 * moved-from and empty pipes hold null and leave it alone. The counter must therefore outlive the
 * pipes counted in it.
 */
#include "daemon/engine/SplicePipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace velmora::engine {

SplicePipe::SplicePipe(SplicePipe&& o) noexcept
    : held(std::exchange(o.held, 0)),
      read_(std::move(o.read_)),
      write_(std::move(o.write_)),
      capacity_(std::exchange(o.capacity_, 0)),
      inUse_(std::exchange(o.inUse_, nullptr)) {}

SplicePipe& SplicePipe::operator=(SplicePipe&& o) noexcept {
  if (this != &o) {
    // The pipe being replaced leaves the count here, because inUse_ is about to be overwritten and
    // the destructor will see only the new one.
    if (inUse_) --*inUse_;
    held = std::exchange(o.held, 0);
    read_ = std::move(o.read_);
    write_ = std::move(o.write_);
    capacity_ = std::exchange(o.capacity_, 0);
    inUse_ = std::exchange(o.inUse_, nullptr);
  }
  return *this;
}

SplicePipe::~SplicePipe() {
  if (inUse_) --*inUse_;
  inUse_ = nullptr;
}

SplicePipe SplicePipe::open(size_t* inUse, size_t limit) {
  SplicePipe p;
  if (*inUse >= limit) return p;
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return p;
  p.read_.reset(fds[0]);
  p.write_.reset(fds[1]);
  const int size = fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacityBytes));
  p.capacity_ =
      size > 0 ? static_cast<size_t>(size) : static_cast<size_t>(fcntl(fds[1], F_GETPIPE_SZ));
  // A failed size query gives -1, which becomes a huge size_t and is rejected here; the count has
  // not been raised yet, so nothing needs undoing.
  if (p.capacity_ == 0 || p.capacity_ > (size_t{1} << 30)) return SplicePipe();
  p.inUse_ = inUse;
  ++*inUse;
  return p;
}

}  // namespace velmora::engine
