/*
 * Carries one UDP flow over two sockets: a TCP control connection that negotiates the relay and a
 * datagram socket that talks to it. start opens both, pump drives the handshake until ready_ is
 * set, and from then on send wraps payloads for the relay while receive unwraps the answers.
 * Datagrams sent earlier wait in queued_. A failed step, a closed control connection or a timeout
 * leads to end, and the dead_ checks turn later calls away.
 */
#include "daemon/engine/UdpAssociation.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "daemon/engine/Engine.h"
#include "daemon/engine/SocketUtil.h"
#include "daemon/engine/Socks5Wire.h"

namespace velmora::engine {

UdpAssociation::UdpAssociation(Engine& engine, FlowKey flow) : Session(engine), flow_(flow) {
  control_.owner = this;
  udp_.owner = this;
  started_ = lastActivity_ = engine.now();
}

UdpAssociation::~UdpAssociation() = default;

bool UdpAssociation::start() {
  const Endpoint server = engine_.socksServer();
  // Connecting the datagram socket to the proxy first fixes the source address
  // and port that the ASSOCIATE request announces.
  udp_.fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_in sa = toSockaddr(server);
  socklen_t len = sizeof sa;
  if (!udp_.fd || ::connect(udp_.fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(udp_.fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    end();
    return false;
  }
  handshake_.emplace(socks5::cmdUdpAssociate, fromSockaddr(sa));
  auto c = connectNonBlocking(server);
  if (!c) {
    engine_.log().write(LogLevel::warn, "socks5 connect to " + formatEndpoint(server) +
                                            " failed: " + std::strerror(c.error()));
    end();
    return false;
  }
  control_.fd = std::move(*c);
  if (!engine_.loop().add(control_.fd.get(), &control_) ||
      !engine_.loop().add(udp_.fd.get(), &udp_)) {
    end();
    return false;
  }
  return true;
}

void UdpAssociation::send(std::span<const uint8_t> payload) {
  if (dead_) return;
  lastActivity_ = engine_.now();
  if (ready_) return transmit(payload);
  // While the association opens, the first 8 datagrams are kept in order and a ninth is dropped,
  // which bounds the memory a flow can hold.
  if (queued_.size() < maxQueued) queued_.emplace_back(payload.begin(), payload.end());
}

void UdpAssociation::transmit(std::span<const uint8_t> payload) {
  // receive uses the same scratch buffer. The payload must not lie inside it, because the header
  // is written over its start before the payload is copied.
  const std::span<uint8_t> buf = engine_.scratch();
  if (payload.size() + socks5::udpIPv4HeaderBytes > buf.size()) return;
  socks5::writeUdpHeader(std::span<uint8_t, socks5::udpIPv4HeaderBytes>(buf.data(), 10), flow_.dst);
  std::memcpy(buf.data() + socks5::udpIPv4HeaderBytes, payload.data(), payload.size());
  // A datagram the socket cannot take now is lost, as on any full link.
  ::send(udp_.fd.get(), buf.data(), payload.size() + socks5::udpIPv4HeaderBytes,
         MSG_NOSIGNAL | MSG_DONTWAIT);
}

void UdpAssociation::handshake() {
  if (!handshake_) return;
  switch (handshake_->step(control_.fd.get(), control_.canWrite, control_.canRead)) {
    case Socks5Handshake::Progress::waiting:
      return;
    case Socks5Handshake::Progress::failed:
      return end();
    case Socks5Handshake::Progress::done:
      break;
  }
  if (!handshake_->reply().bound) return end();
  Endpoint relay = *handshake_->reply().bound;
  // A relay announced as 0.0.0.0 is on the proxy's own address.
  if (relay.addr == 0) relay.addr = engine_.socksServer().addr;
  const sockaddr_in sa = toSockaddr(relay);
  // A datagram socket may be connected again: this moves it from the proxy's address to the relay,
  // and the kernel then passes on datagrams from that peer only.
  if (::connect(udp_.fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
    return end();
  ready_ = true;
  // The idle time counts afresh from here: an association that opens after 9 s and then stays
  // silent ends at about 69 s.
  lastActivity_ = engine_.now();
  while (!queued_.empty()) {
    transmit(queued_.front());
    queued_.pop_front();
  }
}

void UdpAssociation::receive() {
  const std::span<uint8_t> buf = engine_.scratch();
  // At most 64 passes per call keep a busy flow from holding the engine thread. Leaving by the
  // loop's end means more may be waiting, hence the queue call after it.
  for (int i = 0; i < 64; ++i) {
    // With MSG_TRUNC recv returns the datagram's full length even beyond the buffer, which is how
    // the size check below spots a cut one.
    const ssize_t n = ::recv(udp_.fd.get(), buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EAGAIN) udp_.canRead = false;
      // ECONNREFUSED and the like: the relay is not there yet or any more; the
      // control connection decides when the association ends.
      if (errno != EINTR) return;
      continue;
    }
    if (static_cast<size_t>(n) > buf.size()) continue;  // truncated: drop
    const std::span<const uint8_t> d(buf.data(), static_cast<size_t>(n));
    const auto header = socks5::udpHeaderBytes(d);
    if (!header) continue;
    lastActivity_ = engine_.now();
    engine_.writeUdpReply(flow_, d.subspan(*header));
  }
  engine_.queue(this);
}

void UdpAssociation::pump() {
  if (dead_) return;
  if (!ready_) {
    handshake();
    if (dead_ || !ready_) return;
  }
  // The control connection only tells when the association ends.
  while (control_.canRead) {
    uint8_t discarded[256];
    const ssize_t n = ::recv(control_.fd.get(), discarded, sizeof discarded, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EAGAIN) {
      control_.canRead = false;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes mean the proxy has closed the connection, and errors other than the two above
    // count the same.
    return end();
  }
  if (udp_.canRead) receive();
}

void UdpAssociation::abort() {
  end();
}

void UdpAssociation::tick(Clock::time_point now) {
  if (dead_) return;
  // Before ready_ the age since construction decides, so datagrams that keep arriving cannot
  // prolong a stalled opening.
  if (!ready_ ? now - started_ >= openLimit : now - lastActivity_ >= idleLimit) end();
}

void UdpAssociation::end() {
  if (dead_) return;
  closeSide(control_);
  closeSide(udp_);
  queued_.clear();
  engine_.forgetUdp(flow_);
  engine_.retire(this);
}

}  // namespace velmora::engine
