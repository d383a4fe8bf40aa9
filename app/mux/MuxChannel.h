#pragma once
// Multiplexes many streams over one byte pipe to the phone. The carrier feeds it the bytes
// it reads and gives it `sendBytes` to write frames; the channel cuts frames, applies them to
// streams, answers protocol errors with RST and sends DATA under per-stream flow control.
//
// Queue: no locks; every operation and every callback (sendBytes, onAccept, onChannelError,
// the streams' callbacks) runs on the carrier's serial queue, synchronously inside the call
// that causes it. Callbacks may call back into the channel (reset, send, open, feed, even
// drop the carrier's last reference): the channel keeps itself alive for the call and never
// iterates a table across a callback.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/mux/Bytes.h"
#include "app/mux/MuxChannelType.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxFrame.h"
#include "app/mux/MuxFrameCutter.h"
#include "app/mux/MuxFrameDecodeError.h"
#include "app/mux/MuxPendingDataQueue.h"
#include "app/mux/MuxStream.h"
#include "app/mux/MuxSynAckStatus.h"

namespace velmora {

class MuxChannel : public std::enable_shared_from_this<MuxChannel> {
 public:
  using PendingData = MuxPendingData;
  using PendingDataQueue = MuxPendingDataQueue;
  // Writes one frame to the pipe, in call order, and calls `written` (when set) exactly once
  // when the bytes are written or dropped.
  using SendBytes = std::function<void(Bytes frame, MuxCompletion written)>;
  using AcceptCallback = std::function<void(const std::shared_ptr<MuxStream>&)>;
  using ChannelErrorCallback = std::function<void(const MuxFrameDecodeError&)>;

  // The receive window both transports advertise (4 MiB).
  static constexpr std::uint32_t defaultLocalReceiveWindow = 0x400000;
  // DATA payloads must stay below this size.
  static constexpr std::size_t maxDataBytes = 65536;

  // Only create() can make one; the constructor is public for make_shared.
  class Token {
    friend class MuxChannel;
    Token() = default;
  };
  MuxChannel(Token, MuxChannelType channelType, std::uint32_t localReceiveWindow);

  // A tcp channel with a window of 0 is a programming error and aborts.
  static std::shared_ptr<MuxChannel> create(MuxChannelType channelType,
                                            std::uint32_t localReceiveWindow);
  MuxChannel(const MuxChannel&) = delete;
  MuxChannel& operator=(const MuxChannel&) = delete;

  MuxChannelType channelType() const { return channelType_; }
  std::uint32_t localReceiveWindow() const { return localReceiveWindow_; }

  // Set and cleared by the carrier. Without sendBytes frames are dropped and DATA
  // completions run at once.
  void setSendBytes(SendBytes fn) {
    sendBytes_ = fn ? std::make_shared<const SendBytes>(std::move(fn)) : nullptr;
  }
  bool hasSendBytes() const { return static_cast<bool>(sendBytes_); }
  void setOnAccept(AcceptCallback fn) { onAccept_ = std::move(fn); }
  void setOnChannelError(ChannelErrorCallback fn) { onChannelError_ = std::move(fn); }

  // Bytes read from the pipe. A decode error discards the buffer, closes all streams and
  // reports to onChannelError; frames handled before it in the same call stay handled.
  void feed(ByteView bytes);
  // Frames a carrier has cut from the pipe itself (MuxFrameCutter), in pipe order, and the
  // decode error that ended its cut, if one did: handled as feed handles what it cuts.
  void handleFrames(std::vector<MuxFrame> frames, std::optional<MuxFrameDecodeError> error);

  // A new stream in `opening`; its SYN is handed to sendBytes.
  std::shared_ptr<MuxStream> openStream(const MuxEndpoint& destination);
  // One DATA payload under flow control; `completion` runs exactly once (at once when the
  // data is refused: 65536 bytes or more, a stream that cannot send, no sendBytes). On a tcp
  // stream a payload larger than the send window goes out in parts that each fill the window;
  // a udp datagram is never split.
  void send(const std::shared_ptr<MuxStream>& stream, Bytes bytes, MuxCompletion completion = {});
  // Half-closes at once, whatever is queued.
  void sendFin(const std::shared_ptr<MuxStream>& stream);
  // Half-closes after the stream's queued DATA has gone out (the conduits' sendFin).
  void sendFinWhenDrained(const std::shared_ptr<MuxStream>& stream);
  void reset(const std::shared_ptr<MuxStream>& stream);
  // The user of a credit-on-consume stream has taken `bytes` of its data: WINDOW_UPDATE
  // once 65536 or more are due. Ignored for streams no longer registered.
  void returnCredit(const std::shared_ptr<MuxStream>& stream, std::uint32_t bytes);
  // Forgets the stream without sending anything: onClose, then the queued completions.
  void removeStream(const std::shared_ptr<MuxStream>& stream);
  // removeStream for every registered stream; sends nothing, changes no state.
  void closeAllStreams();

  // Tables, for carriers and tests.
  std::shared_ptr<MuxStream> stream(std::uint32_t streamID) const;
  std::size_t streamCount() const { return streams_.size(); }
  // The stream's queue of DATA waiting for window, or nullptr when nothing waits.
  const PendingDataQueue* pendingData(std::uint32_t streamID) const;
  // Defers the stream's FIN until its queue drains; ignored when nothing is queued.
  void insertPendingFin(std::uint32_t streamID);
  bool isPendingFin(std::uint32_t streamID) const { return pendingFin_.count(streamID) != 0; }
  std::uint32_t nextLocalStreamID() const { return nextLocalStreamID_; }
  std::size_t bufferedInboundBytes() const { return cutter_.bufferedBytes(); }

 private:
  // The payload of a DATA frame moves on to the stream.
  void handleFrame(MuxFrame& frame);
  void handleSyn(std::uint32_t id, ByteView payload);
  void handleSynAck(std::uint32_t id, ByteView payload);
  void handleData(std::uint32_t id, Bytes payload);
  void handleWindowUpdate(std::uint32_t id, ByteView payload);
  void handleFin(std::uint32_t id);
  void handleRst(std::uint32_t id);
  void failChannel(const MuxFrameDecodeError& error);

  void applyActions(const std::shared_ptr<MuxStream>& stream, MuxStreamActions actions);
  void sendDataFrame(const std::shared_ptr<MuxStream>& stream, ByteView payload,
                     MuxCompletion completion);
  void drainPending(const std::shared_ptr<MuxStream>& stream);
  void sendControl(MuxFrameType type, std::uint32_t streamID, ByteView payload = {});
  void rstAndRemove(const std::shared_ptr<MuxStream>& stream);
  bool isRegistered(const std::shared_ptr<MuxStream>& stream) const;

  const MuxChannelType channelType_;
  const std::uint32_t localReceiveWindow_;
  // Shared so that a sendBytes that replaces itself while it runs stays alive for the call.
  std::shared_ptr<const SendBytes> sendBytes_;
  AcceptCallback onAccept_;
  ChannelErrorCallback onChannelError_;
  std::unordered_map<std::uint32_t, std::shared_ptr<MuxStream>> streams_;
  std::unordered_map<std::uint32_t, std::shared_ptr<PendingDataQueue>> pendingData_;
  std::unordered_set<std::uint32_t> pendingFin_;
  MuxFrameCutter cutter_;  // for feed
  std::uint32_t nextLocalStreamID_ = 1;
  // While frames are handled, frames fed from their callbacks are only cut and kept here; the
  // outer call handles them after its own, keeping the pipe's order. After a decode error
  // there, later feeds of that call are dropped.
  bool feeding_ = false;
  std::vector<MuxFrame> nestedFrames_;
  std::optional<MuxFrameDecodeError> nestedError_;
};

}  // namespace velmora
