#pragma once
// This computer's side of the protocol for tests: the production carrier
// (MuxFDCarrier) over one end of a socket pair or a connected socket, and what
// tests ask of it, each answered on the carrier's queue.
#include <memory>
#include <optional>
#include <utility>

#include "app/mux/MuxFrameDecodeError.h"
#include "app/transport/MuxFDCarrier.h"
#include "platform/UniqueFd.h"

namespace velmora::testpeer {

// A connected pair of stream sockets (AF_UNIX).
std::pair<UniqueFd, UniqueFd> socketPair();

// The carrier over `pipe`, ready when it returns.
std::shared_ptr<MuxFDCarrier> carrierOver(UniqueFd pipe, MuxChannelType type,
                                          MuxFDCarrier::Log log = {});

// Whether the carrier still carries its channel.
bool ready(MuxFDCarrier& carrier);
// The decode error the channel failed with, if it did.
std::optional<MuxFrameDecodeError> channelError(MuxFDCarrier& carrier);
// Ends the carrier from this side; returns once it is done.
void close(MuxFDCarrier& carrier);

// Runs fn(channel) on the queue and waits; channel is nullptr once the pipe has ended.
template <class F>
auto withChannel(MuxFDCarrier& carrier, F fn) {
  return carrier.queue()->sync([&] { return fn(carrier.channel().get()); });
}

}  // namespace velmora::testpeer
