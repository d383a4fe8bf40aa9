#pragma once
// Opens the tunnel's TUN device: a new interface named "utunN", the unit chosen
// by the kernel. Callable from any thread.
#include <string>

#include "platform/Result.h"

#ifdef __cplusplus
extern "C" {
#endif

// Returns the descriptor (close-on-exec, blocking) or the negated errno of the
// failing call, leaving no descriptor open. When `name` is not null and
// `name_len` is at least 1, the interface name is written there NUL-terminated.
// The device carries plain IPv4 packets without a family header; where the
// kernel offers it, each packet is preceded by a virtio-net header so that the
// engine can enable checksum and segmentation offload.
int velmora_utun_open(char* name, int name_len);

#ifdef __cplusplus
}
#endif

namespace velmora {

struct Utun {
  int fd = -1;  // owned by the caller
  std::string name;
};

// An error of the "utun" domain: `code` is the errno, `description` reads
// "velmora_utun_open: " and the system's text for it.
struct UtunError {
  std::string domain = "utun";
  int code = 0;
  std::string description;
};

// velmora_utun_open with a 32-byte name buffer, as a value or an error.
Result<Utun, UtunError> openUtun();

}  // namespace velmora
