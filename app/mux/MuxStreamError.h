/*
 * Describes why a frame was refused, as a variant with one struct per reason that keeps the values
 * involved. Equality compares the reason first, so an unexpected SYN_ACK in `open` differs from an
 * unexpected frame in `open`.
 */
#pragma once
// A frame that makes no sense for its stream; the channel answers it with an RST for that
// stream only and never reports it further.
#include <cstdint>
#include <string>
#include <variant>

#include "app/mux/MuxFrameType.h"
#include "app/mux/MuxStreamState.h"

namespace velmora {

class MuxStreamError {
 public:
  struct UnexpectedFrame {
    MuxFrameType frame = MuxFrameType::data;
    MuxStreamState in = MuxStreamState::opening;
    bool operator==(const UnexpectedFrame&) const = default;
  };
  struct UnexpectedSynAck {
    MuxStreamState in = MuxStreamState::opening;
    bool operator==(const UnexpectedSynAck&) const = default;
  };
  struct ReceiveWindowOverrun {
    std::uint32_t received = 0;
    std::uint32_t window = 0;
    bool operator==(const ReceiveWindowOverrun&) const = default;
  };
  struct WindowUpdateOnUdpStream {
    bool operator==(const WindowUpdateOnUdpStream&) const = default;
  };
  using Value = std::variant<UnexpectedFrame, UnexpectedSynAck, ReceiveWindowOverrun,
                             WindowUpdateOnUdpStream>;

  // Not explicit, so the makers can return a braced alternative; the copy is cheap because the
  // structs hold nothing but enums and integers.
  MuxStreamError(Value value) : value_(value) {}
  static MuxStreamError unexpectedFrame(MuxFrameType f, MuxStreamState in) {
    return {UnexpectedFrame{f, in}};
  }
  static MuxStreamError unexpectedSynAck(MuxStreamState in) { return {UnexpectedSynAck{in}}; }
  // Both arguments have the same type, so swapping them compiles unnoticed: the received amount
  // comes first, as in (70000, 65536).
  static MuxStreamError receiveWindowOverrun(std::uint32_t received, std::uint32_t window) {
    return {ReceiveWindowOverrun{received, window}};
  }
  static MuxStreamError windowUpdateOnUdpStream() { return {WindowUpdateOnUdpStream{}}; }

  const Value& value() const { return value_; }
  std::string description() const;
  bool operator==(const MuxStreamError&) const = default;

 private:
  Value value_;
};

}  // namespace velmora
