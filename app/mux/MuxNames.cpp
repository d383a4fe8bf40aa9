// Text forms of the mux enumerations and errors, as they appear in log lines.
#include <string>

#include "app/mux/MuxChannelType.h"
#include "app/mux/MuxEndpointDecodeError.h"
#include "app/mux/MuxFrameDecodeError.h"
#include "app/mux/MuxFrameType.h"
#include "app/mux/MuxStreamError.h"
#include "app/mux/MuxStreamState.h"
#include "app/mux/MuxSynAckStatus.h"
#include "platform/Overloaded.h"

namespace velmora {

std::string_view name(MuxChannelType type) {
  return type == MuxChannelType::tcp ? "tcp" : "udp";
}

// The range check comes before the cast, so a byte from the wire such as 4 gives nothing instead
// of an enum value without a name.
std::optional<MuxSynAckStatus> muxSynAckStatusFromRaw(std::uint8_t raw) {
  if (raw > 3) return std::nullopt;
  return static_cast<MuxSynAckStatus>(raw);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new one. The line after it serves values cast from outside the enumeration.
std::string_view name(MuxSynAckStatus status) {
  switch (status) {
    case MuxSynAckStatus::ok:
      return "ok";
    case MuxSynAckStatus::generalFailure:
      return "generalFailure";
    case MuxSynAckStatus::hostUnreachable:
      return "hostUnreachable";
    case MuxSynAckStatus::connectionRefused:
      return "connectionRefused";
  }
  return "unknown";
}

std::string_view name(MuxStreamState state) {
  switch (state) {
    case MuxStreamState::opening:
      return "opening";
    case MuxStreamState::open:
      return "open";
    case MuxStreamState::halfClosedLocal:
      return "halfClosedLocal";
    case MuxStreamState::halfClosedRemote:
      return "halfClosedRemote";
    case MuxStreamState::closed:
      return "closed";
  }
  return "unknown";
}

// decodeView relies on this check to turn a byte such as 0 or 7 into an unknownType error. A new
// frame type needs the upper bound raised as well as an enumerator.
std::optional<MuxFrameType> muxFrameTypeFromRaw(std::uint8_t raw) {
  if (raw < 1 || raw > 6) return std::nullopt;
  return static_cast<MuxFrameType>(raw);
}

std::string_view name(MuxFrameType type) {
  switch (type) {
    case MuxFrameType::syn:
      return "syn";
    case MuxFrameType::synAck:
      return "synAck";
    case MuxFrameType::data:
      return "data";
    case MuxFrameType::windowUpdate:
      return "windowUpdate";
    case MuxFrameType::fin:
      return "fin";
    case MuxFrameType::rst:
      return "rst";
  }
  return "unknown";
}

std::string MuxFrameDecodeError::description() const {
  return std::visit(
      Overloaded{
          [](const UnsupportedVersion& e) {
            // to_string widens the byte to an integer, so it prints as a number and not as a
            // character.
            return "unsupportedVersion(" + std::to_string(e.version) + ")";
          },
          [](const UnknownType& e) { return "unknownType(" + std::to_string(e.type) + ")"; },
      },
      value_);
}

// The fixed texts are wrapped in std::string because std::visit needs the same return type from
// each lambda.
std::string MuxEndpointDecodeError::description() const {
  return std::visit(
      Overloaded{
          [](const UnknownAtyp& e) { return "unknownAtyp(" + std::to_string(e.atyp) + ")"; },
          [](const Truncated&) { return std::string("truncated"); },
          [](const InvalidDomainEncoding&) { return std::string("invalidDomainEncoding"); },
      },
      value_);
}

// Builds the text from the name functions above: a data frame in the opening state reads
// "unexpectedFrame(data, in: opening)". Renaming an enumerator's text therefore changes these
// lines too.
std::string MuxStreamError::description() const {
  return std::visit(
      Overloaded{
          [](const UnexpectedFrame& e) {
            return "unexpectedFrame(" + std::string(name(e.frame)) +
                   ", in: " + std::string(name(e.in)) + ")";
          },
          [](const UnexpectedSynAck& e) {
            return "unexpectedSynAck(in: " + std::string(name(e.in)) + ")";
          },
          [](const ReceiveWindowOverrun& e) {
            return "receiveWindowOverrun(received: " + std::to_string(e.received) +
                   ", window: " + std::to_string(e.window) + ")";
          },
          [](const WindowUpdateOnUdpStream&) { return std::string("windowUpdateOnUdpStream"); },
      },
      value_);
}

}  // namespace velmora
