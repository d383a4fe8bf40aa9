/*
 * Runs a single-threaded event loop that carries packets between a TUN device and sessions. TCP
 * packets are rewritten by the NAT and written back to the device, so that they arrive at the
 * engine's own listeners, where acceptFrom() looks up the original flow and starts a session; UDP
 * payloads go straight to one association per flow. Each round of run() waits, reads, accepts,
 * pumps queued sessions and only then destroys retired ones. Both kinds of session share one
 * descriptor budget, and makeRoom() must agree before a session is adopted.
 */
#include "daemon/engine/Engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "daemon/engine/SocketUtil.h"
#include "daemon/engine/TcpSession.h"
#include "daemon/engine/UdpAssociation.h"

namespace velmora::engine {

// The descriptor leaves the loop while its number is still valid, since the number can be reused
// right after the close. A second call does nothing.
void Session::closeSide(Side& side) {
  if (side.fd) engine_.loop().remove(side.fd.get());
  side.fd.reset();
}

namespace {

// These limits keep a busy device or listener from starving the rest; `pending` stays set when one
// is reached, so run() comes back without sleeping.
constexpr int framesPerWakeup = 64;
constexpr int acceptsPerWakeup = 64;
constexpr std::chrono::seconds tickInterval{1};
constexpr int drainFrames = 4096;

Result<std::pair<UniqueFd, uint16_t>, std::string> listenOn(uint32_t addr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(std::string("listener socket: ") + std::strerror(errno));
  sockaddr_in sa = toSockaddr({addr, 0});
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail("listener bind " + formatEndpoint({addr, 0}) + ": " + std::strerror(errno));
  if (::listen(fd.get(), SOMAXCONN) != 0)
    return fail(std::string("listener listen: ") + std::strerror(errno));
  socklen_t len = sizeof sa;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail(std::string("listener address: ") + std::strerror(errno));
  return std::pair{std::move(fd), ntohs(sa.sin_port)};
}

}  // namespace

// A quarter of the limit, kept within 64 to 512: 1024 gives 256, 100 gives 64 and 65536 gives 512.
size_t Engine::reservedDescriptors(uint64_t limit) {
  return static_cast<size_t>(std::clamp<uint64_t>(limit / 4, 64, 512));
}

SplicePipe Engine::borrowPipe() {
  if (descriptorsInUse() + 2 > descriptorBudget_) return {};
  return SplicePipe::open(&pipesInUse_, maxPipes);
}

Result<std::unique_ptr<Engine>, std::string> Engine::create(const EngineConfig& config,
                                                            TunDevice tun, EventLoop loop,
                                                            const EngineLog& log, int stopFd,
                                                            EngineOptions options) {
  std::vector<std::unique_ptr<Listener>> listeners;
  TcpNat::Options natOptions;
  natOptions.listenAddr = config.ipv4;
  // Listeners are opened before the engine exists because its NAT takes their ports at
  // construction; a port's place in that list matches the listener's index.
  for (size_t i = 0; i < std::max<size_t>(1, options.listeners); ++i) {
    auto l = listenOn(config.ipv4);
    if (!l) return fail(l.error());
    auto listener = std::make_unique<Listener>();
    listener->index = i;
    listener->fd = std::move(l->first);
    natOptions.listenerPorts.push_back(l->second);
    listeners.push_back(std::move(listener));
  }
  std::unique_ptr<Engine> e(new Engine(config, std::move(tun), log, std::move(loop),
                                       std::move(options), TcpNat(std::move(natOptions))));
  rlimit files{};
  const uint64_t limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
  // Counted after the listeners are open, so they are not charged to sessions. With a limit of
  // 1024 and 40 open, 40 + 256 is kept back and the budget is 728; if that sum reaches the limit,
  // the budget is 0 instead of a wrapped value.
  const uint64_t open = openDescriptorCount();
  const uint64_t keep = open + reservedDescriptors(limit);
  e->descriptorBudget_ = limit > keep ? static_cast<size_t>(limit - keep) : 0;
  log.write(LogLevel::info, "descriptor budget " + std::to_string(e->descriptorBudget_) + " of " +
                                std::to_string(limit) + " (" + std::to_string(open) + " open)");
  e->listeners_ = std::move(listeners);
  e->stopFd_ = stopFd;
  for (auto& l : e->listeners_) {
    l->engine = e.get();
    if (!e->loop_.add(l->fd.get(), l.get()))
      return fail(std::string("epoll add listener: ") + std::strerror(errno));
  }
  if (!e->loop_.add(stopFd, &e->stopWatch_))
    return fail(std::string("epoll add stop socket: ") + std::strerror(errno));
  if (!e->loop_.add(e->tun_.fd(), &e->tunWatch_))
    return fail(std::string("epoll add tun: ") + std::strerror(errno));
  return e;
}

Engine::Engine(const EngineConfig& config, TunDevice tun, const EngineLog& log, EventLoop loop,
               EngineOptions options, TcpNat nat)
    : config_(config),
      tun_(std::move(tun)),
      log_(log),
      loop_(std::move(loop)),
      options_(std::move(options)),
      nat_(std::move(nat)),
      rx_(maxFrameBytes),
      tx_(maxFrameBytes),
      scratch_(std::max<size_t>(static_cast<size_t>(config.tcpBufferBytes), 65536 + 512)) {
  tunWatch_.engine = this;
  stopWatch_.engine = this;
  now_ = clockNow();
}

Engine::~Engine() {
  // Sessions close their sockets before the loop goes away.
  tcpSessions_.clear();
  udpSessions_.clear();
  retired_.clear();
}

Engine::Clock::time_point Engine::clockNow() const {
  return options_.clock ? options_.clock() : Clock::now();
}

void Engine::run(void (*ready)(void*), void* context) {
  now_ = clockNow();
  nextTick_ = now_ + tickInterval;
  running_ = true;
  log_.write(LogLevel::info,
             std::string("engine running, offload ") + (tun_.offload() ? "on" : "off"));
  if (ready) ready(context);
  while (running_) {
    // Leftover work turns the wait into a poll. Otherwise the loop sleeps until the next tick, at
    // most a second, and an overdue tick is clamped from negative to zero.
    bool busy = !queued_.empty() || tunWatch_.pending;
    for (auto& l : listeners_) busy = busy || l->pending;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick_ - now_);
    wait = std::clamp(wait, std::chrono::milliseconds(0), std::chrono::milliseconds(1000));
    if (!loop_.wait(busy ? std::chrono::milliseconds(0) : wait)) {
      log_.write(LogLevel::error, std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    now_ = clockNow();
    if (running_ && tunWatch_.pending) readTun();
    for (auto& l : listeners_)
      if (running_ && l->pending) acceptFrom(*l);
    runQueued();
    retired_.clear();
    if (now_ >= nextTick_) tick();
  }
  endAll();
  drainTun();
  retired_.clear();
  queued_.clear();
}

void Engine::readTun() {
  for (int i = 0; i < framesPerWakeup; ++i) {
    const ssize_t n = tun_.read(rx_.data(), rx_.size());
    if (n < 0) {
      if (errno != EAGAIN)
        log_.write(LogLevel::error, std::string("tun read: ") + std::strerror(errno));
      tunWatch_.pending = false;
      break;
    }
    handleFrame(std::span<uint8_t>(rx_.data(), static_cast<size_t>(n)));
  }
  // Nothing may stay in the coalescer past the batch, or it would sit there while the loop sleeps.
  flushCoalesced();
}

void Engine::writeFrame(std::span<const uint8_t> frame) {
  // Held segments go out first so that this frame cannot overtake them.
  flushCoalesced();
  tun_.write(frame.data(), frame.size());
}

void Engine::flushCoalesced() {
  if (!coalescer_.holding()) return;
  const auto packet = coalescer_.take();
  tun_.write(packet.data(), packet.size());
}

void Engine::handleFrame(std::span<uint8_t> frame) {
  const auto view = parsePacket(frame, tun_.vnetBytes());
  if (!view) {
    ++dropped_;
    return;
  }
  if (view->protocol == protoTcp) {
    // No new connections during shutdown, but other TCP packets still pass so that resets can
    // reach the clients.
    if (draining_ && (view->tcpFlags & tcpSyn)) return;
    if (nat_.translate(frame, *view, now_) != TcpNat::Verdict::write) {
      ++dropped_;
      return;
    }
    const auto out = frame.first(view->vnetBytes + view->ipTotalBytes);
    if (tun_.vnetBytes() == 0) {
      // A refusal while segments are held may only mean that this one does not continue them, so
      // they are flushed and it is offered again to start a new run. If refused again, it is
      // written alone.
      if (coalescer_.add(out, *view)) return;
      if (coalescer_.holding()) {
        flushCoalesced();
        if (coalescer_.add(out, *view)) return;
      }
    }
    writeFrame(out);
    return;
  }
  if (!draining_) handleUdp(*view, frame.subspan(view->payloadOffset, view->payloadBytes));
}

void Engine::handleUdp(const PacketView& view, std::span<const uint8_t> payload) {
  const FlowKey flow = view.flow();
  if (auto it = udp_.find(flow); it != udp_.end()) return it->second->send(payload);
  if (!makeRoom(Kind::udp)) return;  // dropped, as on a full link
  auto a = std::make_unique<UdpAssociation>(*this, flow);
  UdpAssociation* raw = a.get();
  // Recorded after makeRoom(), which can end other associations, and adopted before start(),
  // because retire() needs the list position that adopt() sets.
  udp_[flow] = raw;
  adopt(std::move(a), Kind::udp);
  if (raw->start()) raw->send(payload);
}

void Engine::acceptFrom(Listener& listener) {
  for (int i = 0; i < acceptsPerWakeup; ++i) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN)
        log_.write(LogLevel::error, std::string("accept: ") + std::strerror(errno));
      // Out of descriptors: the next tick tries again.
      listener.pending = false;
      return;
    }
    UniqueFd client(fd);
    TcpNat::Slot slot = 0;
    const auto original = nat_.bind(listener.index, fromSockaddr(peer), &slot);
    if (!original) {
      resetOnClose(fd);
      continue;
    }
    // The accepted socket is one of the session's own two descriptors.
    if (!makeRoom(Kind::tcp)) {
      resetOnClose(client.get());
      nat_.release(slot, now_);
      continue;
    }
    auto s = std::make_unique<TcpSession>(*this, std::move(client), slot, *original);
    TcpSession* raw = s.get();
    adopt(std::move(s), Kind::tcp);
    raw->start();
  }
}

void Engine::adopt(std::unique_ptr<Session> session, Kind kind) {
  auto& home = kind == Kind::tcp ? tcpSessions_ : udpSessions_;
  session->home_ = &home;
  // New sessions go to the back, so the front is the oldest, the one makeRoom() ends first. The
  // stored position lets retire() unlink a session without a search.
  home.push_back(std::move(session));
  home.back()->position_ = std::prev(home.end());
  ++(kind == Kind::tcp ? tcpCount_ : udpCount_);
}

// Ends sessions, oldest first, until one more fits, and returns false if that is not enough. The
// loops rely on abort() retiring the session before it returns; `count` is a reference so that the
// conditions see each retirement. A UDP flow never pushes out a TCP session: if TCP holds the
// descriptors, the new flow is refused.
bool Engine::makeRoom(Kind kind) {
  auto& home = kind == Kind::tcp ? tcpSessions_ : udpSessions_;
  const size_t& count = kind == Kind::tcp ? tcpCount_ : udpCount_;
  // UDP associations may hold half of the budget at most, so that a flood of one-datagram
  // flows never squeezes out the TCP connections.
  const size_t cap = kind == Kind::tcp
                         ? static_cast<size_t>(config_.maxSessionCount)
                         : std::max<size_t>(1, std::min(maxUdpAssociations, descriptorBudget_ / 4));
  // A cap of 0 means no limit, which only the TCP setting can give, since the UDP cap is at least
  // 1. A budget of 728 allows at most 182 associations, which at two descriptors each is half of
  // it.
  const auto overCap = [&] { return cap != 0 && count >= cap; };
  const auto noDescriptors = [&] { return descriptorsInUse() + 2 > descriptorBudget_; };
  if (!overCap() && !noDescriptors()) return true;
  noteCapReached(kind, overCap() ? "their cap" : "the descriptor budget");
  while (overCap() && !home.empty()) home.front()->abort();
  // Short of descriptors, a TCP connection goes before the UDP flows.
  if (kind == Kind::tcp) {
    while (noDescriptors() && !udpSessions_.empty()) udpSessions_.front()->abort();
  }
  while (noDescriptors() && !home.empty()) home.front()->abort();
  return !overCap() && !noDescriptors();
}

void Engine::noteCapReached(Kind kind, const char* what) {
  bool& logged = kind == Kind::tcp ? tcpCapLogged_ : udpCapLogged_;
  // One line per episode; tick() re-arms it once usage has eased.
  if (logged) return;
  logged = true;
  const size_t count = kind == Kind::tcp ? tcpCount_ : udpCount_;
  log_.write(LogLevel::warn, std::string(kind == Kind::tcp ? "TCP sessions" : "UDP associations") +
                                 " reached " + what + " (" + std::to_string(count) + " open, " +
                                 std::to_string(descriptorsInUse()) + " of " +
                                 std::to_string(descriptorBudget_) +
                                 " descriptors); the oldest are ended");
}

void Engine::queue(Session* session) {
  if (session->queued_ || session->dead_) return;
  session->queued_ = true;
  queued_.push_back(session);
}

void Engine::retire(Session* session) {
  if (session->dead_) return;
  session->dead_ = true;
  if (session->queued_) {
    queued_.erase(std::remove(queued_.begin(), queued_.end(), session), queued_.end());
    session->queued_ = false;
  }
  // The owner moves to `retired_` before the list node is erased, so the session stays alive for a
  // caller still inside one of its methods and for runQueued().
  retired_.push_back(std::move(*session->position_));
  session->home_->erase(session->position_);
  --(session->home_ == &tcpSessions_ ? tcpCount_ : udpCount_);
}

void Engine::forgetUdp(const FlowKey& flow) {
  // retire() does not touch this map of raw pointers, so the entry must go before the association
  // is destroyed.
  udp_.erase(flow);
}

void Engine::writeUdpReply(const FlowKey& flow, std::span<const uint8_t> payload) {
  const size_t n = buildUdpPacket(tx_, tun_.vnetBytes(), flow.dst, flow.src, payload, ++ipId_);
  if (n) writeFrame(std::span<const uint8_t>(tx_.data(), n));
}

void Engine::runQueued() {
  std::vector<Session*> now;
  // Sessions queued during the pass land in the emptied queue and wait for the next round, so one
  // that keeps requeueing itself cannot hold up the loop. The flags are cleared before the first
  // pump so that queue() accepts them again.
  now.swap(queued_);
  for (Session* s : now) s->queued_ = false;
  for (size_t i = 0; i < now.size(); ++i) {
    Session* s = now[i];
    // A session retired earlier in this pass is still alive (destroyed only
    // after the pass) and marked dead.
    if (!s->dead_) s->pump();
  }
}

void Engine::onStopByte() {
  uint8_t bytes[4];
  const ssize_t n = ::recv(stopFd_, bytes, sizeof bytes, 0);
  // A byte or an orderly close from the other end stops the engine; a receive error leaves it
  // running.
  if (n > 0 || n == 0) running_ = false;
}

void Engine::endAll() {
  // Set before the aborts, so that drainTun() starts no new flows.
  draining_ = true;
  while (!tcpSessions_.empty()) tcpSessions_.front()->abort();
  while (!udpSessions_.empty()) udpSessions_.front()->abort();
  listeners_.clear();
}

void Engine::drainTun() {
  // The resets of the sessions just ended are queued on the device; passing
  // them through tells the clients at once instead of at their own timeouts.
  for (int i = 0; i < drainFrames; ++i) {
    const ssize_t n = tun_.read(rx_.data(), rx_.size());
    if (n < 0) break;
    handleFrame(std::span<uint8_t>(rx_.data(), static_cast<size_t>(n)));
  }
  flushCoalesced();
}

void Engine::tick() {
  nextTick_ = now_ + tickInterval;
  nat_.expire(now_);
  for (auto* home : {&tcpSessions_, &udpSessions_}) {
    for (auto it = home->begin(); it != home->end();) {
      // The next position is taken first because a session that retires during its own tick has
      // its list node erased.
      auto next = std::next(it);
      (*it)->tick(now_);
      it = next;
    }
  }
  // An episode of a full cap ends once a quarter of it is free again.
  const auto eased = [&](size_t count, size_t cap) {
    // Multiplied out to avoid rounding: with a cap of 100, the warning is re-armed at 75 sessions
    // or fewer, provided descriptors are also at three quarters of the budget or less.
    return (cap == 0 || count * 4 <= cap * 3) && descriptorsInUse() * 4 <= descriptorBudget_ * 3;
  };
  if (eased(tcpCount_, static_cast<size_t>(config_.maxSessionCount))) tcpCapLogged_ = false;
  if (eased(udpCount_, std::min(maxUdpAssociations, descriptorBudget_ / 4))) udpCapLogged_ = false;
  // Gives a listener that stopped on an accept error another try, even without a new event.
  for (auto& l : listeners_) l->pending = true;
}

}  // namespace velmora::engine
