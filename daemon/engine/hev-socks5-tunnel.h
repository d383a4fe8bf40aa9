#pragma once
// The tunnel engine's C entry points. The daemon runs the engine on a worker
// thread of its own and asks it to stop from its tunnel queue.

#ifdef __cplusplus
extern "C" {
#endif

// Called once per run, on the engine's thread, after the tun descriptor is
// registered and before the first packet is read.
typedef void (*hev_socks5_tunnel_ready_fn)(void* context);

// Runs the engine on the calling thread until it is stopped. `tun_fd` (0 or
// more) is never closed by the engine; with a negative descriptor the engine
// opens a TUN device of its own from the configuration and closes it at the end.
// Returns 0 after a normal stop; -1 the configuration cannot be opened or parsed
// (the callback is never called); -2 the log file cannot be opened; -3 the log
// file was refused (not a regular file of the engine's own user, or a link);
// -4 the event loop cannot be created; -5 the engine cannot be initialised.
int hev_socks5_tunnel_start_with_ready(const char* config_path, int tun_fd,
                                       hev_socks5_tunnel_ready_fn ready, void* context);

// Asks a running engine to stop, never blocking; callable from any thread.
// Returns 1 when the stop byte has been sent (now or earlier in this run), 0
// when it was not sent now (not running, starting, shutting down, or the send
// would block): the caller asks again later.
int hev_socks5_tunnel_request_stop(void);

#ifdef __cplusplus
}
#endif
