#pragma once
// The client side of one SOCKS5 exchange (RFC 1928) on a non-blocking socket that
// is still connecting: greeting, method reply, the request, its reply. Each step()
// moves as far as the socket's readiness allows; the session calls it again on
// the socket's next events. The CONNECT of a TCP session and the UDP ASSOCIATE of
// a UDP flow differ only in the request. Owned by its session; engine thread only.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/engine/Packet.h"
#include "daemon/engine/Socks5Wire.h"

namespace velmora::engine {

class Socks5Handshake {
 public:
  enum class Progress { waiting, done, failed };

  Socks5Handshake(uint8_t command, Endpoint target) : command_(command), target_(target) {}

  // `canWrite` and `canRead` are the socket's readiness as its events last said;
  // a call that would block clears them.
  Progress step(int fd, bool& canWrite, bool& canRead);

  // The proxy's reply, once step() has said done.
  const socks5::Reply& reply() const { return reply_; }

 private:
  enum class Phase { connecting, greeting, requesting, done, failed };

  // Sends all of `bytes` at once (a fresh connection's buffer takes a few bytes whole).
  bool send(int fd, std::span<const uint8_t> bytes);
  // Reads until `need` bytes have arrived: false while waiting or once failed.
  bool read(int fd, bool& canRead, size_t need);
  Progress fail();
  // Waiting for the socket, or failed while reading.
  Progress pending() const;

  const uint8_t command_;
  const Endpoint target_;
  Phase phase_ = Phase::connecting;
  // The longest reply: a domain name of 255 bytes.
  std::array<uint8_t, 262> received_{};
  size_t have_ = 0;
  socks5::Reply reply_;
};

}  // namespace velmora::engine
