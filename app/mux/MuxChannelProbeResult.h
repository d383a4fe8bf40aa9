#pragma once
// The result of probing one TCP conduit of the forwarder: its channel index, what came back
// on the probe stream, and the seconds from the start of that conduit's probe to its result.
#include <cstdint>
#include <string>
#include <variant>

#include "app/mux/MuxSynAckStatus.h"

namespace velmora {

struct MuxChannelProbeResult {
  // The first line the phone wrote on the probe stream, without its line feed.
  struct Status {
    std::string line;
    bool operator==(const Status&) const = default;
  };
  // The phone answered without a line: ok when the stream was seen open, else the refusal.
  struct Alive {
    MuxSynAckStatus status = MuxSynAckStatus::ok;
    bool operator==(const Alive&) const = default;
  };
  // The conduit gave no stream: its channel is not ready.
  struct NotReady {
    bool operator==(const NotReady&) const = default;
  };
  // The stream closed without a SYN_ACK failure and without ever being seen open.
  struct Reset {
    bool operator==(const Reset&) const = default;
  };
  // The stream was still not seen open when the timeout passed.
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  using Outcome = std::variant<Status, Alive, NotReady, Reset, Timeout>;

  std::int64_t channel = 0;
  Outcome outcome;
  double elapsed = 0.0;

  bool operator==(const MuxChannelProbeResult&) const = default;
};

// "status(QX-PROBE ...)", "alive(ok)", "notReady", "reset", "timeout".
std::string describe(const MuxChannelProbeResult::Outcome& outcome);

}  // namespace velmora
