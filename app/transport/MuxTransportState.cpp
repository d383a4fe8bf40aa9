/*
 * Turns transport states and errors into text and widens the I/O error variant to TransportError.
 * toString() names the state and, for a failed one, takes the detail from describe().
 */
#include "app/transport/MuxTransportState.h"

namespace velmora {

std::string describe(const TransportError& error) {
  struct Visitor {
    std::string operator()(const AsyncFDError& e) const { return e.text(); }
    std::string operator()(const CancellationError& e) const { return e.text(); }
    std::string operator()(const MuxFrameDecodeError& e) const { return e.description(); }
    std::string operator()(const std::error_code& e) const { return e.message(); }
  };
  return std::visit(Visitor{}, error);
}

TransportError toTransportError(const AsyncIOError& error) {
  // Rewraps whichever alternative is held, so a type added to AsyncIOError must also convert to
  // TransportError or this stops compiling.
  return std::visit([](const auto& e) { return TransportError(e); }, error);
}

std::string MuxTransportState::toString() const {
  switch (kind) {
    case Kind::failed:
      // A failed state that carries no error prints as "failed()".
      return "failed(" + (error ? describe(*error) : std::string()) + ")";
    case Kind::idle:
      return "idle";
    case Kind::connecting:
      return "connecting";
    case Kind::ready:
      return "ready";
    case Kind::cancelled:
      return "cancelled";
  }
  return "";
}

}  // namespace velmora
