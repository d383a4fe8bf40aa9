#pragma once
// A stream conduit that passes every call on to the carrier put in it last, so that its
// users (the forwarder's UDP relays, which keep their conduit for their whole life) go on
// working when connection control replaces a one-shot carrier (MuxFDClient) under them.
// Without a carrier it opens nothing, sends nothing and runs a completion at once. A stream
// of a replaced carrier that still reaches the new one is left alone there (ChannelConduit
// acts only on streams of its current channel).
//
// Owner: connection control. Every call may come from any thread: the carrier is read
// under a lock and called outside it.
#include <memory>
#include <mutex>

#include "app/mux/MuxStreamConduit.h"

namespace velmora {

class ReplaceableConduit final : public MuxStreamConduit {
 public:
  explicit ReplaceableConduit(std::shared_ptr<MuxStreamConduit> carrier = nullptr)
      : carrier_(std::move(carrier)) {}

  void replace(std::shared_ptr<MuxStreamConduit> carrier);
  std::shared_ptr<MuxStreamConduit> carrier() const;

  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) override;
  std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                  Configure configure) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) override;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
            MuxCompletion completion) override;
  void sendFin(const std::shared_ptr<MuxStream>& stream) override;
  void reset(const std::shared_ptr<MuxStream>& stream) override;
  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) override;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<MuxStreamConduit> carrier_;
};

}  // namespace velmora
