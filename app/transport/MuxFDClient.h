#pragma once
// One mux channel over a usbmuxd-tunnelled socket to a port of the phone.
//
// Owner: connection control, one client per connection attempt (never restarted).
// Queue: a dedicated serial queue "velmora.mux.fdclient" owns every field and the
// channel; the proxy blocks on it for the two opens. A reader task and a writer
// task share the socket on a strand of the descriptor pool and reach the channel
// only through the queue. The reader reads into reused chunks of a ByteInbox, so
// a busy queue takes whatever has gathered in one hop rather than one hop per
// read. onStateChange runs on a serial queue of its own, in the order the states
// changed.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/mux/MuxChannel.h"
#include "app/mux/MuxChannelType.h"
#include "app/transport/AsyncFD.h"
#include "app/transport/ByteInbox.h"
#include "app/transport/ChannelConduit.h"
#include "app/transport/MuxTransportState.h"
#include "app/transport/StateReporter.h"
#include "app/transport/USBMux.h"
#include "platform/SerialQueue.h"
#include "platform/Task.h"

namespace velmora {

class MuxFDClient : public ChannelConduit<MuxFDClient> {
 public:
  using State = MuxTransportState;
  using Log = std::function<void(const std::string&)>;

  static std::shared_ptr<MuxFDClient> create(MuxChannelType channelType, int64_t deviceID,
                                             uint16_t port, Log log,
                                             std::shared_ptr<USBMux> usbmux = USBMux::shared());
  ~MuxFDClient() override;

  void setOnStateChange(std::function<void(const State&)> fn) {
    reporter_.setCallback(std::move(fn));
  }
  // On the queue: asks usbmuxd for the socket (blocking the queue), then runs the channel.
  void start();
  // On the queue: tears down and reports cancelled, whatever the state.
  void cancel();

  MuxChannelType channelType() const { return channelType_; }
  int64_t deviceID() const { return deviceID_; }
  uint16_t port() const { return port_; }
  // Queue only (tests read it and channel() through queue()->sync).
  const State& state() const { return state_; }

  // The writer's queue of frames; internal, public for the writer task.
  class Outbound;

 private:
  MuxFDClient(MuxChannelType channelType, int64_t deviceID, uint16_t port, Log log,
              std::shared_ptr<USBMux> usbmux);
  void setState(State state);
  void connect();
  void enqueueOutbound(Bytes bytes, MuxCompletion completion);
  void teardownRequest(const std::shared_ptr<AsyncFD>& from, TransportError error);
  void teardown(State state);
  void channelFailed(const MuxFrameDecodeError& error);
  void rejectInboundStream(const std::shared_ptr<MuxStream>& stream);

  static asio::awaitable<void> writerLoop(std::weak_ptr<MuxFDClient> weak,
                                          std::shared_ptr<Outbound> outbound,
                                          std::shared_ptr<AsyncFD> fd,
                                          std::shared_ptr<CancelToken> token);
  static asio::awaitable<void> readerLoop(std::weak_ptr<MuxFDClient> weak,
                                          std::shared_ptr<AsyncFD> fd,
                                          std::shared_ptr<ByteInbox> inbox,
                                          std::shared_ptr<CancelToken> token);
  void feedInbox(const std::shared_ptr<ByteInbox>& inbox);

  const MuxChannelType channelType_;
  const int64_t deviceID_;
  const uint16_t port_;
  const Log log_;
  const std::shared_ptr<USBMux> usbmux_;
  StateReporter reporter_;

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
