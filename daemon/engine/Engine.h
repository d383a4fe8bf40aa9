#pragma once
// One run of the tunnel engine on the calling thread.
//
// TCP: the kernel's own TCP stack ends every captured connection (TcpNat turns
// each new flow toward one of the engine's listeners on the tunnel address), so
// retransmission, windows and segmentation stay in the kernel and the engine
// only moves bytes between two sockets. UDP datagrams are relayed directly
// through SOCKS5 UDP ASSOCIATE. IPv6, ICMP, multicast and fragments are
// dropped. One thread and non-blocking descriptors: the engine never waits on
// anything but its event loop.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/engine/EngineConfig.h"
#include "daemon/engine/EngineLog.h"
#include "daemon/engine/EventLoop.h"
#include "daemon/engine/Packet.h"
#include "daemon/engine/Session.h"
#include "daemon/engine/SplicePipe.h"
#include "daemon/engine/TcpCoalescer.h"
#include "daemon/engine/TcpNat.h"
#include "daemon/engine/TunDevice.h"

namespace velmora::engine {

class UdpAssociation;

struct EngineOptions {
  // The engine's time source; the steady clock when empty (tests skew it).
  std::function<std::chrono::steady_clock::time_point()> clock;
  // How many listeners share the NAT ports; more listeners, more slots.
  size_t listeners = 4;
};

class Engine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t maxPipes = 256;
  // UDP associations at most, apart from the TCP sessions' own cap.
  static constexpr size_t maxUdpAssociations = 1024;
  // Descriptors the engine never takes, so that the process around it (its control
  // socket, its DNS proxy, the tools it runs) always has some: a quarter of the limit,
  // between 64 and 512.
  static size_t reservedDescriptors(uint64_t limit);

  // Builds the engine over an adopted device and a fresh loop; `stopFd` is the
  // read end of the stop socket (not owned). The error says what failed.
  static Result<std::unique_ptr<Engine>, std::string> create(const EngineConfig& config,
                                                             TunDevice tun, EventLoop loop,
                                                             const EngineLog& log, int stopFd,
                                                             EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers the device, calls `ready` once, then relays until a byte arrives
  // on the stop socket; every session is ended before it returns.
  void run(void (*ready)(void*), void* context);

  // For the sessions.
  Clock::time_point now() const { return now_; }
  EventLoop& loop() { return loop_; }
  const EngineLog& log() const { return log_; }
  Endpoint socksServer() const { return {config_.socksAddress, config_.socksPort}; }
  std::span<uint8_t> scratch() { return scratch_; }
  size_t relayChunkBytes() const { return static_cast<size_t>(config_.tcpBufferBytes); }
  void queue(Session* session);
  void retire(Session* session);
  void releaseNat(TcpNat::Slot slot) { nat_.release(slot, now_); }
  // A pipe for a busy direction, or an empty one when the budget is spent.
  SplicePipe borrowPipe();
  // Descriptors held by sessions and their pipes.
  size_t descriptorsInUse() const { return 2 * (tcpCount_ + udpCount_ + pipesInUse_); }
  size_t udpAssociations() const { return udpCount_; }
  void forgetUdp(const FlowKey& flow);
  void writeUdpReply(const FlowKey& flow, std::span<const uint8_t> payload);

 private:
  struct Listener final : EventLoop::Handler {
    Engine* engine = nullptr;
    size_t index = 0;
    UniqueFd fd;
    bool pending = false;
    void onEvents(uint32_t) override {
      pending = true;
      engine->acceptFrom(*this);
    }
  };
  struct TunWatch final : EventLoop::Handler {
    Engine* engine = nullptr;
    bool pending = false;
    void onEvents(uint32_t) override {
      pending = true;
      engine->readTun();
    }
  };
  struct StopWatch final : EventLoop::Handler {
    Engine* engine = nullptr;
    void onEvents(uint32_t) override { engine->onStopByte(); }
  };

  Engine(const EngineConfig& config, TunDevice tun, const EngineLog& log, EventLoop loop,
         EngineOptions options, TcpNat nat);

  Clock::time_point clockNow() const;
  void readTun();
  void handleFrame(std::span<uint8_t> frame);
  void writeFrame(std::span<const uint8_t> frame);
  void flushCoalesced();
  void handleUdp(const PacketView& view, std::span<const uint8_t> payload);
  void acceptFrom(Listener& listener);
  enum class Kind { tcp, udp };
  void adopt(std::unique_ptr<Session> session, Kind kind);
  // Ends the oldest sessions of `kind` until one more fits its cap and the descriptor
  // budget; false when it still does not.
  bool makeRoom(Kind kind);
  void noteCapReached(Kind kind, const char* what);
  void onStopByte();
  void endAll();
  void drainTun();
  void tick();
  void runQueued();

  EngineConfig config_;
  TunDevice tun_;
  const EngineLog& log_;
  EventLoop loop_;
  EngineOptions options_;
  TcpNat nat_;
  TcpCoalescer coalescer_;
  int stopFd_ = -1;
  bool running_ = false;
  bool draining_ = false;
  Clock::time_point now_;
  Clock::time_point nextTick_;
  uint16_t ipId_ = 0;
  uint64_t dropped_ = 0;
  size_t pipesInUse_ = 0;

  std::vector<uint8_t> rx_;
  std::vector<uint8_t> tx_;
  std::vector<uint8_t> scratch_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  TunWatch tunWatch_;
  StopWatch stopWatch_;

  std::list<std::unique_ptr<Session>> tcpSessions_;  // oldest first
  std::list<std::unique_ptr<Session>> udpSessions_;  // oldest first
  size_t tcpCount_ = 0;
  size_t udpCount_ = 0;
  size_t descriptorBudget_ = 0;  // set at create from the open-files limit
  bool tcpCapLogged_ = false;    // once per episode of a full cap
  bool udpCapLogged_ = false;
  std::unordered_map<FlowKey, UdpAssociation*, FlowKeyHash> udp_;
  std::vector<Session*> queued_;
  std::vector<std::unique_ptr<Session>> retired_;
};

}  // namespace velmora::engine
