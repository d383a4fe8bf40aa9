#pragma once
// One control connection: reads frames in order, answers each request, and
// reports its end once. Every piece of every message is checked against the process
// that sent it (SO_PASSCRED: the kernel's credentials come with each read); a sender
// that fails ends the connection. A frame that has begun must be whole within the
// frame deadline. Lives on its own pooled queue; its socket uses that queue's executor.
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "daemon/contract/ControlMessage.h"
#include "daemon/control/ControlHandler.h"
#include "platform/SerialQueue.h"
#include "platform/Task.h"

namespace velmora {

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  using Socket = asio::local::stream_protocol::socket;
  // Why the sender of bytes that arrived at `receivedTicks` (clock ticks since boot) may
  // not talk to the daemon; none when it may. `sender` is null when the kernel gave none.
  using SenderCheck =
      std::function<std::optional<std::string>(const ucred* sender, uint64_t receivedTicks)>;
  struct Rules {
    SenderCheck checkSender;
    std::chrono::milliseconds frameDeadline{5000};
    std::function<void(const std::string&)> refusalLog;  // a sender refused
    std::function<void(const std::string&)> stallLog;    // a frame past its deadline
  };

  ControlConnection(ControlClientId id, std::shared_ptr<SerialQueue> queue, Socket socket,
                    std::weak_ptr<ControlHandler> handler, Rules rules);

  // Starts the read loop; `onEnded` runs once on the connection's queue when it ends.
  void start(std::function<void(ControlClientId)> onEnded);
  // Closes the socket; the read loop then ends. From any thread but the connection's queue.
  void close();

  ControlClientId id() const { return id_; }

 private:
  asio::awaitable<void> readLoop();
  // Reads what the socket holds and handles each whole frame; false when the
  // connection must end.
  bool readAvailable();
  // Handles the whole frames in inbox_; false when the connection must end.
  bool handleFrames();
  void frameTimedOut(uint64_t generation);
  // False when the message is malformed (the connection is then closed).
  bool handle(const std::string& body);
  void send(const ControlReply& reply);
  void writeNext();

  const ControlClientId id_;
  const std::shared_ptr<SerialQueue> queue_;
  Socket socket_;
  const std::weak_ptr<ControlHandler> handler_;
  const Rules rules_;
  std::function<void(ControlClientId)> onEnded_;
  std::string inbox_;  // the bytes of frames not yet whole
  TimerHandle frameTimer_;
  uint64_t frameGeneration_ = 0;
  std::deque<std::string> outbox_;
  bool writing_ = false;
  Task readTask_;
};

}  // namespace velmora
