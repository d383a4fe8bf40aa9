#pragma once
// One bidirectional stream of a mux channel, shared by the channel and the stream's user.
//
// Queue: the channel's (its carrier's) serial queue runs the handlers, the flow-control
// counters and every callback. Two things may be used from any thread: state()/openFailure()
// (one atomic word, so a reader that sees `closed` also sees the openFailure that came with
// it) and the callback setters (a small mutex; the channel copies a callback out before it
// calls it). Callbacks stay set after they ran and must hold their owners weakly.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "app/mux/Bytes.h"
#include "app/mux/MuxChannelType.h"
#include "app/mux/MuxEndpoint.h"
#include "app/mux/MuxFlowControl.h"
#include "app/mux/MuxStreamAction.h"
#include "app/mux/MuxStreamError.h"
#include "app/mux/MuxStreamState.h"
#include "app/mux/MuxSynAckStatus.h"
#include "platform/Result.h"

namespace velmora {

class MuxChannel;

// state and openFailure read together.
struct MuxStreamStatus {
  MuxStreamState state = MuxStreamState::opening;
  std::optional<MuxSynAckStatus> openFailure;
  bool operator==(const MuxStreamStatus&) const = default;
};

class MuxStream {
 public:
  using DataCallback = std::function<void(Bytes)>;
  using EventCallback = std::function<void()>;
  using HandlerResult = Result<MuxStreamActions, MuxStreamError>;

  // Made by MuxChannel (tests may make one to drive the handlers directly).
  MuxStream(std::uint32_t streamID, MuxChannelType channelType, MuxEndpoint destination,
            MuxStreamState initialState, std::optional<MuxFlowControl> flowControl,
            std::uint32_t receiveWindow);
  MuxStream(const MuxStream&) = delete;
  MuxStream& operator=(const MuxStream&) = delete;

  std::uint32_t streamID() const { return streamID_; }
  MuxChannelType channelType() const { return channelType_; }
  const MuxEndpoint& destination() const { return destination_; }

  // Safe from any thread.
  MuxStreamState state() const { return status().state; }
  std::optional<MuxSynAckStatus> openFailure() const { return status().openFailure; }
  MuxStreamStatus status() const;

  // The send window the phone's SYN_ACK gave (0 before it, and on udp); safe from any
  // thread once state() has shown the stream open.
  std::uint32_t openSendWindow() const { return openSendWindow_.load(std::memory_order_relaxed); }

  // Channel queue only.
  const std::optional<MuxFlowControl>& flowControl() const { return flowControl_; }
  std::uint32_t receiveWindow() const { return receiveWindow_; }

  // Safe from any thread; an empty function clears the callback.
  void setOnData(DataCallback fn);
  void setOnClose(EventCallback fn);
  void setOnPeerFin(EventCallback fn);
  void setOnSendWindowAvailable(EventCallback fn);
  // Runs after a frame from the phone changed state() (SYN_ACK, FIN, RST), before that
  // frame's onPeerFin or onClose: what waits for the phone's answer wakes on it.
  void setOnStateChange(EventCallback fn);

  // Credit for received bytes goes back only as the stream's user reports them consumed
  // (MuxChannel::returnCredit) instead of on receipt; same window and update threshold.
  // Set before any frame of the stream is handled (a conduit's configure callback).
  void setCreditOnConsume() { creditOnConsume_.store(true, std::memory_order_relaxed); }
  bool creditOnConsume() const { return creditOnConsume_.load(std::memory_order_relaxed); }

  // The three frame handlers; called only by the channel, on its queue.
  HandlerResult receiveData(Bytes payload);
  HandlerResult receiveWindowUpdate(std::uint32_t increment);
  // `window` is given only on a tcp stream with status ok.
  HandlerResult receiveSynAck(MuxSynAckStatus status, std::optional<std::uint32_t> window);
  // On a credit-on-consume tcp stream: `n` bytes delivered earlier have been taken by the
  // user; gives back credit by the same 65536-byte rule. Never more than was received, and
  // nothing once the phone has ended its side or the stream is closed.
  MuxStreamActions consumed(std::uint32_t n);
  // Bytes received since the last WINDOW_UPDATE at which credit goes back.
  static constexpr std::uint32_t windowUpdateThreshold = 65536;

 private:
  friend class MuxChannel;
  void setState(MuxStreamState state);
  void setClosedWithFailure(MuxSynAckStatus failure);
  void consumeSendWindow(std::uint32_t n) { flowControl_->sendWindow -= n; }
  // Adds n to the credit due; a WINDOW_UPDATE action once it reaches the threshold.
  void accumulateCredit(std::uint32_t n, MuxStreamActions& actions);

  void deliverData(Bytes bytes) const;
  void notifyClose() const;
  void notifyPeerFin() const;
  void notifySendWindowAvailable() const;
  void notifyStateChange() const;

  const std::uint32_t streamID_;
  const MuxChannelType channelType_;
  const MuxEndpoint destination_;

  // Low byte: MuxStreamState; high byte: MuxSynAckStatus raw value, or 0xFF for none.
  std::atomic<std::uint16_t> status_;

  std::optional<MuxFlowControl> flowControl_;
  std::uint32_t receiveWindow_;
  std::atomic<std::uint32_t> openSendWindow_{0};
  std::atomic<bool> creditOnConsume_{false};
  // Credit-on-consume: bytes delivered and not yet reported consumed.
  std::uint32_t unconsumedBytes_ = 0;

  mutable std::mutex callbacksMutex_;
  std::shared_ptr<const DataCallback> onData_;
  std::shared_ptr<const EventCallback> onClose_;
  std::shared_ptr<const EventCallback> onPeerFin_;
  std::shared_ptr<const EventCallback> onSendWindowAvailable_;
  std::shared_ptr<const EventCallback> onStateChange_;
};

}  // namespace velmora
