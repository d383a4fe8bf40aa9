#pragma once
// One mux channel carried over a connected stream descriptor: a socket usbmuxd
// tunnelled to a port of the phone (MuxFDClient), or one end of a socket pair.
//
// Owner: whoever connected the descriptor. Queue: a dedicated serial queue owns
// every field and the channel; the proxy blocks on it for the two opens. A reader
// task and a writer task share the descriptor on a strand of the descriptor pool
// and reach the channel only through the queue. The reader reads into reused
// chunks of a ByteInbox, so a busy queue takes whatever has gathered in one hop
// rather than one hop per read; the writer sends the frames queued meanwhile in
// gathered writes, each frame's bytes where the channel left them. onStateChange
// runs on a serial queue of its own, in the order the states changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxChannelType.h"
#include "app/transport/AsyncFD.h"
#include "app/transport/ByteInbox.h"
#include "app/transport/ChannelConduit.h"
#include "app/transport/MuxTransportState.h"
#include "app/transport/StateReporter.h"
#include "platform/BurstLog.h"
#include "platform/SerialQueue.h"
#include "platform/Task.h"
#include "platform/UniqueFd.h"

namespace velmora {

class MuxFDCarrier : public ChannelConduit<MuxFDCarrier> {
 public:
  using State = MuxTransportState;
  using Log = std::function<void(const std::string&)>;

  // Carries a channel of `channelType` over `connected`; ready when it returns.
  static std::shared_ptr<MuxFDCarrier> create(UniqueFd connected, MuxChannelType channelType,
                                              Log log);
  ~MuxFDCarrier() override;

  void setOnStateChange(std::function<void(const State&)> fn) {
    reporter_.setCallback(std::move(fn));
  }
  // On the queue: tears down and reports cancelled, whatever the state.
  void cancel();

  MuxChannelType channelType() const { return channelType_; }
  // Not on the queue: returns once every change so far has reached onStateChange.
  void syncReports() { reporter_.sync(); }
  // Queue only (tests read it and channel() through queue()->sync).
  const State& state() const { return state_; }

  // The writer's queue of frames; internal, public for the writer task.
  class Outbound;

 protected:
  MuxFDCarrier(MuxChannelType channelType, Log log, const std::string& queueLabel);

  // Queue only.
  void setState(State state);
  // Queue only: runs the channel over `connected` and reports ready.
  void carry(UniqueFd connected);

  const Log log_;  // queue only: the tasks log through taskLog_

 private:
  class TaskLog;
  void enqueueOutbound(Bytes bytes, MuxCompletion completion);
  void teardownRequest(const std::shared_ptr<AsyncFD>& from, TransportError error);
  void teardown(State state);
  void channelFailed(const MuxFrameDecodeError& error);
  void rejectInboundStream(const std::shared_ptr<MuxStream>& stream);

  static asio::awaitable<void> writerLoop(std::weak_ptr<MuxFDCarrier> weak, Log log,
                                          std::shared_ptr<SerialQueue> queue,
                                          std::shared_ptr<Outbound> outbound,
                                          std::shared_ptr<AsyncFD> fd,
                                          std::shared_ptr<CancelToken> token);
  static asio::awaitable<void> readerLoop(std::weak_ptr<MuxFDCarrier> weak, Log log,
                                          std::shared_ptr<SerialQueue> queue,
                                          std::shared_ptr<AsyncFD> fd,
                                          std::shared_ptr<ByteInbox> inbox,
                                          std::shared_ptr<CancelToken> token);
  void feedInbox(const std::shared_ptr<ByteInbox>& inbox);

  const std::shared_ptr<TaskLog> taskLog_;
  const MuxChannelType channelType_;
  StateReporter reporter_;
  BurstLog bursts_;  // the phone's inbound SYNs

  // queue_ only
  State state_ = State::idle();
  std::shared_ptr<AsyncFD> fd_;
  std::shared_ptr<Outbound> outbound_;
  std::shared_ptr<ByteInbox> inbox_;         // what the reader has read for the channel
  std::vector<ByteInbox::Chunk> feedBatch_;  // the chunks being fed
  Task writerTask_;
  Task readerTask_;
};

}  // namespace velmora
