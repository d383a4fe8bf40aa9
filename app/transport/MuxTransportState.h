#pragma once
// The state of a channel transport (MuxFDClient, MuxClient), reported through
// onStateChange: failed with an error, idle, connecting, ready, cancelled.
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "app/mux/MuxFrameDecodeError.h"
#include "app/transport/AsyncFDError.h"

namespace velmora {

// Any error a transport can fail with: descriptor I/O, a cancelled task, an
// undecodable channel, or a network-connection error.
using TransportError =
    std::variant<AsyncFDError, CancellationError, MuxFrameDecodeError, std::error_code>;

std::string describe(const TransportError& error);
TransportError toTransportError(const AsyncIOError& error);

struct MuxTransportState {
  enum class Kind { failed, idle, connecting, ready, cancelled };
  Kind kind = Kind::idle;
  std::optional<TransportError> error;  // failed only

  static MuxTransportState failed(TransportError e) { return {Kind::failed, std::move(e)}; }
  static MuxTransportState idle() { return {Kind::idle, std::nullopt}; }
  static MuxTransportState connecting() { return {Kind::connecting, std::nullopt}; }
  static MuxTransportState ready() { return {Kind::ready, std::nullopt}; }
  static MuxTransportState cancelled() { return {Kind::cancelled, std::nullopt}; }
  bool operator==(const MuxTransportState&) const = default;
  // "ready", "failed(closed)", ...
  std::string toString() const;
};

}  // namespace velmora
