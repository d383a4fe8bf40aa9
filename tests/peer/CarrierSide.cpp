/*
 * Makes a socket pair, wraps one end in a carrier and reads that carrier's state from inside its
 * queue, so a query takes its turn with the work there.
 */
#include "tests/peer/CarrierSide.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::testpeer {

std::pair<UniqueFd, UniqueFd> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::shared_ptr<MuxFDCarrier> carrierOver(UniqueFd pipe, MuxChannelType type,
                                          MuxFDCarrier::Log log) {
  // Calling an empty std::function throws, so a missing log becomes one that discards its text.
  if (!log) log = [](const std::string&) {};
  return MuxFDCarrier::create(std::move(pipe), type, std::move(log));
}

bool ready(MuxFDCarrier& carrier) {
  return carrier.queue()->sync(
      [&] { return carrier.state().kind == MuxTransportState::Kind::ready; });
}

std::optional<MuxFrameDecodeError> channelError(MuxFDCarrier& carrier) {
  return carrier.queue()->sync([&]() -> std::optional<MuxFrameDecodeError> {
    const auto& error = carrier.state().error;
    if (!error) return std::nullopt;
    // Another kind of error also gives nullopt, so an empty result does not prove the channel
    // healthy; ready() answers that.
    if (const auto* decode = std::get_if<MuxFrameDecodeError>(&*error)) return *decode;
    return std::nullopt;
  });
}

void close(MuxFDCarrier& carrier) {
  carrier.cancel();
  carrier.queue()->sync([] {});  // the cancel ran before this
}

}  // namespace velmora::testpeer
