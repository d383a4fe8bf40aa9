/*
 * Carries exactly one instruction from a stream handler: bytes to deliver, a window increment to
 * send, or the end of the stream. Keeping them in a variant lets one vector hold a mixed sequence.
 */
#pragma once
// What the channel must do after a stream handler ran; carried out in list order.
#include <cstdint>
#include <variant>
#include <vector>

#include "app/mux/Bytes.h"

namespace velmora {

class MuxStreamAction {
 public:
  struct DeliverData {
    Bytes bytes;
    bool operator==(const DeliverData&) const = default;
  };
  struct SendWindowUpdate {
    std::uint32_t increment = 0;
    bool operator==(const SendWindowUpdate&) const = default;
  };
  struct Closed {
    bool operator==(const Closed&) const = default;
  };
  using Value = std::variant<DeliverData, SendWindowUpdate, Closed>;

  // Not explicit, so that the makers below can return a braced alternative.
  MuxStreamAction(Value value) : value_(std::move(value)) {}
  static MuxStreamAction deliverData(Bytes bytes) { return {DeliverData{std::move(bytes)}}; }
  static MuxStreamAction sendWindowUpdate(std::uint32_t n) { return {SendWindowUpdate{n}}; }
  static MuxStreamAction closed() { return {Closed{}}; }

  const Value& value() const { return value_; }
  // Mutable access lets the receiver move the bytes out of DeliverData instead of copying them.
  Value& value() { return value_; }
  bool operator==(const MuxStreamAction&) const = default;

 private:
  Value value_;
};

using MuxStreamActions = std::vector<MuxStreamAction>;

}  // namespace velmora
