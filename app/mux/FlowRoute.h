#pragma once
// Where one accepted client connection of the forwarder was routed: the conduit that opened
// its stream, the stream and the conduit's channel index. `released` tells that the route's
// load has been given back. Owner: MuxForwarder (one per client connection). The optionals
// are set and read on the forwarder's queue; `released` only under the forwarder's
// conduitLock.
#include <cstdint>
#include <memory>
#include <optional>

#include "app/mux/MuxStream.h"
#include "app/mux/MuxStreamConduit.h"

namespace velmora {

struct FlowRoute {
  std::shared_ptr<MuxStreamConduit> conduit;
  std::shared_ptr<MuxStream> stream;
  std::optional<std::int64_t> conduitIndex;
  bool released = false;
};

}  // namespace velmora
