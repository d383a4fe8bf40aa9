#pragma once
// The conduit operations over one MuxChannel kept on a queue of its own, shared by the test
// carriers (FakeConduit, SocketConduit): opens run synchronously there and only while the
// carrier says it can open; the other operations are queued in call order and hold the
// carrier weakly.
#include <memory>
#include <string>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxStreamConduit.h"
#include "platform/SerialQueue.h"

namespace velmora::sockstest {

class ChannelConduit : public MuxStreamConduit,
                       public std::enable_shared_from_this<ChannelConduit> {
 public:
  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) final;
  std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                  Configure configure) final;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) final;
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes, MuxCompletion completion) final;
  void sendFin(const std::shared_ptr<MuxStream>& stream) final;
  void reset(const std::shared_ptr<MuxStream>& stream) final;
  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) final;

  const std::shared_ptr<SerialQueue>& queue() const { return queue_; }

 protected:
  ChannelConduit(std::string label, MuxChannelType type);
  // On the queue: whether an open may go ahead (the carrier is ready).
  virtual bool canOpen() const = 0;

  const std::shared_ptr<SerialQueue> queue_;
  const std::shared_ptr<MuxChannel> channel_;  // queue only

 private:
  template <class F>
  void withChannel(F&& fn);
};

}  // namespace velmora::sockstest
