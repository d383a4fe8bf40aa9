#pragma once
// The per-transport listeners behind Listener::create.
#include <memory>

#include "platform/Listener.h"

namespace velmora {

std::shared_ptr<Listener> makeTCPListener(NetworkParameters parameters);
std::shared_ptr<Listener> makeUDPListener(NetworkParameters parameters);

}  // namespace velmora
