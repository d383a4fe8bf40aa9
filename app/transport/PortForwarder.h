#pragma once
// Plain USB forwarding without multiplexing: every client accepted on 127.0.0.1 at
// the local port is joined, through usbmuxd, to one port of the phone, and bytes
// are copied both ways until either side ends.
//
// Owner: connection control (start, stop and the counters from its main queue).
// Queue: a dedicated serial queue "com.velmora.forwarder" runs only the accept
// loop. Each client is a task on a strand of the descriptor pool; the blocking
// usbmuxd connect runs on a small pool of its own so no copy thread waits on it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>

#include "app/transport/AsyncFD.h"
#include "app/transport/USBMux.h"
#include "platform/SerialQueue.h"
#include "platform/Task.h"

namespace velmora {

class PortForwarder : public std::enable_shared_from_this<PortForwarder> {
 public:
  // Also makes the process ignore SIGPIPE.
  static std::shared_ptr<PortForwarder> create(int64_t deviceID, uint16_t remotePort,
                                               std::shared_ptr<USBMux> usbmux = USBMux::shared());
  ~PortForwarder();

  // Listens on 127.0.0.1:localPort (0: any port); false when the socket, bind or
  // listen fails (nothing is left open then).
  bool start(uint16_t localPort);
  // Closes the listener and every bridge; the counters read 0 afterwards.
  void stop();

  int64_t activeConnections() const;
  int64_t totalConnections() const;
  int64_t totalBytes() const;
  // The bound port while listening, else 0.
  uint16_t localPort() const;

 private:
  PortForwarder(int64_t deviceID, uint16_t remotePort, std::shared_ptr<USBMux> usbmux);
  void armAccept();  // queue_ only
  void handleClient(int client);
  void addBytes(int64_t n);
  static asio::awaitable<void> runClient(std::weak_ptr<PortForwarder> weak, uint64_t id, int client,
                                         std::shared_ptr<CancelToken> token);
  asio::awaitable<void> bridge(int client, std::shared_ptr<CancelToken> token);

  struct Listening;
  const int64_t deviceID_;
  const uint16_t remotePort_;
  const std::shared_ptr<USBMux> usbmux_;
  const std::shared_ptr<SerialQueue> queue_;

  std::unique_ptr<Listening> listening_;  // queue_ only

  mutable std::mutex tasksLock_;
  std::map<uint64_t, Task> tasks_;
  uint64_t nextTaskID_ = 0;

  mutable std::mutex statsLock_;
  int64_t totalConnections_ = 0;
  int64_t totalBytes_ = 0;
};

}  // namespace velmora
