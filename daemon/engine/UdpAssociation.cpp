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
  local_ = fromSockaddr(sa);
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
  if (phase_ == Phase::ready) return transmit(payload);
  if (queued_.size() < kMaxQueued) queued_.emplace_back(payload.begin(), payload.end());
}

void UdpAssociation::transmit(std::span<const uint8_t> payload) {
  const std::span<uint8_t> buf = engine_.scratch();
  if (payload.size() + socks5::kUdpHeaderBytes > buf.size()) return;
  socks5::writeUdpHeader(std::span<uint8_t, socks5::kUdpHeaderBytes>(buf.data(), 10), flow_.dst);
  std::memcpy(buf.data() + socks5::kUdpHeaderBytes, payload.data(), payload.size());
  // A datagram the socket cannot take now is lost, as on any full link.
  ::send(udp_.fd.get(), buf.data(), payload.size() + socks5::kUdpHeaderBytes,
         MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool UdpAssociation::sendControl(std::span<const uint8_t> bytes) {
  const ssize_t n =
      ::send(control_.fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(bytes.size())) {
    end();
    return false;
  }
  return true;
}

bool UdpAssociation::readControl(size_t need) {
  while (have_ < need) {
    if (!control_.canRead) return false;
    const ssize_t n = ::recv(control_.fd.get(), hs_.data() + have_, need - have_, 0);
    if (n > 0) {
      have_ += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (errno == EAGAIN) control_.canRead = false;
    } else {
      end();
      return false;
    }
  }
  return true;
}

void UdpAssociation::handshake() {
  if (phase_ == Phase::connecting) {
    if (!control_.canWrite) return;
    if (socketError(control_.fd.get()) != 0) return end();
    if (!sendControl(socks5::kGreeting)) return;
    phase_ = Phase::greeting;
    have_ = 0;
  }
  if (phase_ == Phase::greeting) {
    if (!readControl(socks5::kMethodReplyBytes)) return;
    if (!socks5::methodAccepted(std::span<const uint8_t, 2>(hs_.data(), 2))) return end();
    if (!sendControl(socks5::request(socks5::kCmdUdpAssociate, local_))) return;
    phase_ = Phase::associating;
    have_ = 0;
  }
  if (phase_ == Phase::associating) {
    if (!readControl(5)) return;
    const auto total = socks5::replyBytes(std::span<const uint8_t>(hs_.data(), have_));
    if (!total) return end();
    if (!readControl(*total)) return;
    const auto reply = socks5::parseReply(std::span<const uint8_t>(hs_.data(), *total));
    if (!reply || reply->code != 0 || !reply->bound) return end();
    Endpoint relay = *reply->bound;
    // A relay announced as 0.0.0.0 is on the proxy's own address.
    if (relay.addr == 0) relay.addr = engine_.socksServer().addr;
    const sockaddr_in sa = toSockaddr(relay);
    if (::connect(udp_.fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
      return end();
    phase_ = Phase::ready;
    lastActivity_ = engine_.now();
    while (!queued_.empty()) {
      transmit(queued_.front());
      queued_.pop_front();
    }
  }
}

void UdpAssociation::receive() {
  const std::span<uint8_t> buf = engine_.scratch();
  for (int i = 0; i < 64; ++i) {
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
  if (phase_ != Phase::ready) {
    handshake();
    if (dead_ || phase_ != Phase::ready) return;
  }
  // The control connection only tells when the association ends.
  while (control_.canRead) {
    const ssize_t n = ::recv(control_.fd.get(), hs_.data(), hs_.size(), 0);
    if (n > 0) continue;
    if (n < 0 && errno == EAGAIN) {
      control_.canRead = false;
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    return end();
  }
  if (udp_.canRead) receive();
}

void UdpAssociation::abort() {
  end();
}

void UdpAssociation::tick(Clock::time_point now) {
  if (dead_) return;
  if (phase_ != Phase::ready ? now - started_ >= kOpenLimit : now - lastActivity_ >= kIdleLimit)
    end();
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
