#pragma once
// Plays the phone's end of one mux channel by hand: accepts TCP connections,
// records every frame this computer's side sends, and sends whatever frames a test scripts.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/mux/MuxFrame.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::testing {

class ScriptedPhone {
 public:
  ScriptedPhone();
  // Accepts on a socket that is bound and listening already.
  explicit ScriptedPhone(UniqueFd listening);
  ~ScriptedPhone();
  uint16_t port() const { return server_.port(); }

  // Waits for a connection; false on timeout.
  bool waitConnected(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool send(const Bytes& bytes);
  bool sendFrame(MuxFrameType type, uint32_t streamID, const Bytes& payload = {});
  // Closes the current connection (the phone app went away).
  void close();
  std::vector<MuxFrame> frames() const;
  // Waits until at least n frames arrived.
  bool waitFrames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once this computer's side closed the connection.
  bool peerClosed() const;
  // The address the current (or last) connection came from.
  std::string peerHost() const;

 private:
  void serve(UniqueFd fd);
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int fd_ = -1;
  bool closed_ = false;
  bool stopping_ = false;
  std::string peerHost_;
  std::vector<MuxFrame> frames_;
  TcpServer server_;
};

}  // namespace velmora::testing
