#pragma once
// Loopback sockets for tests, always on a port the kernel picks (port 0): a test
// that needs a port number keeps the socket that holds it, so nothing else on the
// machine can take the port in between.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace velmora::testsupport {

// 127.0.0.1:port.
sockaddr_in loopbackAddress(uint16_t port);

// A TCP listener on 127.0.0.1 at a free port (empty when that fails).
UniqueFd listenLoopbackTcp(int backlog = 16);

// A UDP socket bound to 127.0.0.1 at a free port (empty when that fails).
UniqueFd bindLoopbackUdp();

// The port `fd` is bound to (0 when it is not bound).
uint16_t boundPort(int fd);

// A TCP socket bound to a free port of 127.0.0.1 that does not listen: connects
// to the port are refused while it is held. listen() on `socket` serves it later.
struct RefusingPort {
  UniqueFd socket;
  uint16_t port = 0;
};
RefusingPort refusingPort();

// A TCP connection to 127.0.0.1:port; empty when the connect fails.
UniqueFd connectLoopbackTcp(uint16_t port);

// Sends every byte (MSG_NOSIGNAL); false once the peer has gone.
bool sendAll(int fd, const void* data, size_t n);

// Reads until end of stream, an error or `limit` bytes.
std::string readAll(int fd, size_t limit = SIZE_MAX);

// The other end of the loopback TCP connection `fd` when a descriptor of this process
// holds it (a duplicate: its owner keeps its own); empty otherwise.
UniqueFd otherEndInThisProcess(int fd);

// This process's sockets connected to 127.0.0.1:port (duplicates, as above).
std::vector<UniqueFd> socketsConnectedTo(uint16_t port);

// True when this process has sockets connected to 127.0.0.1:port and none of them holds
// bytes or a datagram it has not read: proof that their reader has taken what came.
bool nothingUnreadFrom(uint16_t port);

// True when a sender on the TCP socket `fd` can do nothing until the peer reads: bytes
// wait, the peer's window is closed, nothing is in flight and the socket takes no more.
bool sendStalled(int fd);

}  // namespace velmora::testsupport
