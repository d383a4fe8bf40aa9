#pragma once
// The engine's control state behind the C entry points: one run at a time per
// process, a stop socket pair and the stop-sent flag, all under one mutex that
// the stop request only tries.
#include "daemon/engine/Engine.h"
#include "daemon/engine/hev-socks5-tunnel.h"

namespace velmora::engine {

// hev_socks5_tunnel_start_with_ready with engine options (tests skew the clock).
int startWithReady(const char* configPath, int tunFd, hev_socks5_tunnel_ready_fn ready,
                   void* context, EngineOptions options);

// Stop bytes sent since the process started, so tests can tell a repeated
// request from one that sent again.
unsigned stopBytesSent();

}  // namespace velmora::engine
