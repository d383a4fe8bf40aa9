#pragma once
// The transports by mode: how the model makes each one's session, and the two rules of
// the model that differ by mode. A new transport is its session's file and a row here (and
// its case and raw value in TransportMode).
#include <cstdint>
#include <memory>

#include "app/connection/TransportMode.h"
#include "app/connection/TransportSession.h"

namespace velmora {

struct TransportKind {
  TransportMode mode;
  // Seconds a connect attempt has before it is given up.
  std::int64_t countdownSeconds;
  // Unplugging the held phone ends the connection, running or not (the usbmuxd modes).
  bool endsWithThePhone;
  std::shared_ptr<TransportSession> (*make)();
};

// The row of `mode`.
const TransportKind& transportKind(TransportMode mode);

}  // namespace velmora
