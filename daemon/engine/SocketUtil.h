#pragma once
// Small socket functions for the engine's non-blocking descriptors.
#include <netinet/in.h>

#include <string>

#include "daemon/engine/Packet.h"
#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace velmora::engine {

sockaddr_in toSockaddr(Endpoint e);
Endpoint fromSockaddr(const sockaddr_in& sa);
std::string formatEndpoint(Endpoint e);

// A non-blocking TCP socket whose connect to `to` is under way; fails with errno.
Result<UniqueFd, int> connectNonBlocking(Endpoint to);

void setNoDelay(int fd);
// The pending error of a socket (SO_ERROR), 0 when none.
int socketError(int fd);
// Makes the next close send a reset instead of a FIN.
void resetOnClose(int fd);

// Descriptors the process holds now (from /proc/self/fd).
uint64_t openDescriptorCount();

}  // namespace velmora::engine
