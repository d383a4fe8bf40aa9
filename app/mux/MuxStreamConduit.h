#pragma once
// How the proxy side opens and drives streams without knowing how a channel is carried.
// Each channel transport implements it over the MuxChannel that lives on its serial queue.
//
// Contract: the two opens run synchronously on the carrier's queue (never call them from
// that queue) and never wait on the network; they give nothing unless the carrier is ready.
// Operations 3 to 6 return at once and run on the carrier's queue in call order, holding the
// carrier weakly. A completion runs exactly once, on the carrier's queue or in its writer.
// Stream and configure callbacks run on the carrier's queue.
#include <functional>
#include <memory>

#include "app/mux/Bytes.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxPendingDataQueue.h"
#include "app/mux/MuxStream.h"

namespace velmora {

class MuxStreamConduit {
 public:
  using Configure = std::function<void(const std::shared_ptr<MuxStream>&)>;

  virtual ~MuxStreamConduit() = default;

  // 1. A new stream in `opening` with its SYN handed to the pipe, or nullptr when the
  //    carrier is not ready.
  virtual std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination) = 0;
  // 2. As openStream; `configure` runs on the new stream on the carrier's queue before the
  //    call returns (not at all when no stream was opened).
  virtual std::shared_ptr<MuxStream> openStreamConfigured(const MuxEndpoint& destination,
                                                          Configure configure) = 0;
  // 3. Sends one payload without a completion; nothing without a channel.
  virtual void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes) = 0;
  // 4. Sends one payload; the completion runs exactly once, at once without a channel.
  virtual void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes,
                    MuxCompletion completion) = 0;
  // 5. Half-closes after the stream's queued DATA (MuxChannel::sendFinWhenDrained).
  virtual void sendFin(const std::shared_ptr<MuxStream>& stream) = 0;
  // 6. Aborts the stream (MuxChannel::reset).
  virtual void reset(const std::shared_ptr<MuxStream>& stream) = 0;
  // 7. The user of a credit-on-consume stream has taken `bytes` of its data
  //    (MuxChannel::returnCredit); nothing without a channel.
  virtual void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes) = 0;
};

}  // namespace velmora
