/*
 * Forwards stream calls to a carrier that can be swapped at run time. Each call takes its own
 * shared_ptr copy through carrier(), so the carrier it uses lives until the call returns even if
 * replace() drops it meanwhile. Two calls in a row may therefore reach different carriers.
 */
#include "app/transport/ReplaceableConduit.h"

#include <utility>

namespace velmora {

void ReplaceableConduit::replace(std::shared_ptr<MuxStreamConduit> carrier) {
  std::lock_guard lock(mutex_);
  // Null is a valid argument: calls that start afterwards find no carrier.
  carrier_ = std::move(carrier);
}

std::shared_ptr<MuxStreamConduit> ReplaceableConduit::carrier() const {
  std::lock_guard lock(mutex_);
  return carrier_;
}

std::shared_ptr<MuxStream> ReplaceableConduit::openStream(const MuxEndpoint& destination) {
  const auto c = carrier();
  return c ? c->openStream(destination) : nullptr;
}

std::shared_ptr<MuxStream> ReplaceableConduit::openStreamConfigured(const MuxEndpoint& destination,
                                                                    Configure configure) {
  const auto c = carrier();
  return c ? c->openStreamConfigured(destination, std::move(configure)) : nullptr;
}

void ReplaceableConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) {
  if (const auto c = carrier()) c->send(stream, std::move(bytes));
}

void ReplaceableConduit::send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                              MuxCompletion completion) {
  // With a carrier, the completion is handed over and is the carrier's to run. Without one it runs
  // here, on the calling thread before send() returns.
  if (const auto c = carrier()) {
    c->send(stream, std::move(bytes), std::move(completion));
  } else if (completion) {
    completion();
  }
}

void ReplaceableConduit::sendFin(const std::shared_ptr<MuxStream>& stream) {
  if (const auto c = carrier()) c->sendFin(stream);
}

void ReplaceableConduit::reset(const std::shared_ptr<MuxStream>& stream) {
  if (const auto c = carrier()) c->reset(stream);
}

void ReplaceableConduit::returnCredit(const std::shared_ptr<MuxStream>& stream,
                                      std::uint32_t bytes) {
  if (const auto c = carrier()) c->returnCredit(stream, bytes);
}

}  // namespace velmora
