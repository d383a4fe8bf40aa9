/*
 * Sets glibc's trim threshold to 4 MiB, which also stops its automatic tuning.
 */
#include "platform/HeapPolicy.h"

#include <malloc.h>

namespace velmora {

void keepFreedHeapForReuse() {
  constexpr int trimThresholdBytes = 4 << 20;
  mallopt(M_TRIM_THRESHOLD, trimThresholdBytes);
}

}  // namespace velmora
