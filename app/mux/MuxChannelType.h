#pragma once
// The kind of a mux channel and of every stream on it; fixed for the channel's life.
#include <string_view>

namespace velmora {

enum class MuxChannelType { tcp, udp };

std::string_view name(MuxChannelType type);

}  // namespace velmora
