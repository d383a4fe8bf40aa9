#pragma once
// The flow-control counters of one tcp stream; touched only on its channel's queue.
#include <cstdint>

namespace velmora {

struct MuxFlowControl {
  std::uint32_t sendWindow = 0;    // bytes the phone still accepts on this stream
  std::uint32_t receiveAccum = 0;  // bytes received and not yet returned as credit
  bool operator==(const MuxFlowControl&) const = default;
};

}  // namespace velmora
