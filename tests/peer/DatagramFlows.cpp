/*
 * Relays between one UDP socket and a socket pair for each remote. receive() loops on the socket
 * and deliver() passes each datagram into its remote's pair, while pump() loops the other way. The
 * loops share the flow map and the closed flag without a lock, so they must not run concurrently.
 */
#include "tests/peer/DatagramFlows.h"

#include <sys/socket.h>

namespace velmora::testpeer {

DatagramFlows::DatagramFlows(asio::ip::udp::socket socket, Adopt adopt)
    : socket_(std::move(socket)), adopt_(std::move(adopt)) {}

void DatagramFlows::start() {
  receive();
}

void DatagramFlows::close() {
  closed_ = true;
  std::error_code ec;
  socket_.close(ec);
  // Pending reads finish with an error, and their handlers stop on closed_.
  for (auto& [remote, flow] : flows_) flow->end.close(ec);
  flows_.clear();
}

void DatagramFlows::receive() {
  // The next receive starts only after deliver() returns, because both use the single buffer_ and
  // from_.
  socket_.async_receive_from(asio::buffer(buffer_), from_,
                             [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
                               if (self->closed_ || ec == asio::error::operation_aborted) return;
                               if (!ec) self->deliver(n);
                               self->receive();
                             });
}

void DatagramFlows::deliver(std::size_t n) {
  auto it = flows_.find(from_);
  if (it == flows_.end()) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    auto flow =
        std::make_shared<Flow>(asio::posix::stream_descriptor(socket_.get_executor(), pair[0]));
    it = flows_.emplace(from_, flow).first;
    // The flow's descriptor owns pair[0]; the other end goes to adopt_.
    adopt_(pair[1]);
    pump(from_, flow);
  }
  // A datagram the channel cannot take now is lost, as on the network.
  (void)::send(it->second->end.native_handle(), buffer_.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void DatagramFlows::pump(const asio::ip::udp::endpoint& remote, const std::shared_ptr<Flow>& flow) {
  flow->end.async_read_some(
      asio::buffer(flow->buffer),
      [self = shared_from_this(), remote, flow](const std::error_code& ec, std::size_t n) {
        if (self->closed_) return;
        if (ec || n == 0) {
          // The channel closed: the remote's next datagram starts a new one.
          auto it = self->flows_.find(remote);
          // Comparing the flow keeps a late handler from erasing a newer entry for the same
          // remote.
          if (it != self->flows_.end() && it->second == flow) self->flows_.erase(it);
          return;
        }
        std::error_code sendError;
        self->socket_.send_to(asio::buffer(flow->buffer.data(), n), remote, 0, sendError);
        self->pump(remote, flow);
      });
}

}  // namespace velmora::testpeer
