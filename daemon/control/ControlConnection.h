#pragma once
// One control connection: reads frames in order, answers each request, and
// reports its end once. Lives on its own pooled queue; its socket uses that
// queue's executor.
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "daemon/control/ControlHandler.h"
#include "platform/SerialQueue.h"

namespace velmora {

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  using Socket = asio::local::stream_protocol::socket;

  ControlConnection(ControlClientId id, std::shared_ptr<SerialQueue> queue, Socket socket,
                    std::weak_ptr<ControlHandler> handler);

  // Starts the read loop; `onEnded` runs once on the connection's queue when it ends.
  void start(std::function<void(ControlClientId)> onEnded);
  // Closes the socket; the read loop then ends. From any thread but the connection's queue.
  void close();

  ControlClientId id() const { return id_; }

 private:
  asio::awaitable<void> readLoop();
  // False when the message is malformed (the connection is then closed).
  bool handle(const std::string& body);
  void send(const nlohmann::json& message);
  void writeNext();

  const ControlClientId id_;
  const std::shared_ptr<SerialQueue> queue_;
  Socket socket_;
  const std::weak_ptr<ControlHandler> handler_;
  std::function<void(ControlClientId)> onEnded_;
  std::deque<std::string> outbox_;
  bool writing_ = false;
};

}  // namespace velmora
