#pragma once
// The per-transport listeners behind Listener::create.
#include <memory>
#include <string>
#include <vector>

#include "platform/Listener.h"

namespace velmora {

// One socket, or one per interface bound to it when `interfaces` is not empty.
std::shared_ptr<Listener> makeTCPListener(NetworkParameters parameters,
                                          std::vector<std::string> interfaces = {});
std::shared_ptr<Listener> makeUDPListener(NetworkParameters parameters);

}  // namespace velmora
