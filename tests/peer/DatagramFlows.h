#pragma once
// Mux channels over UDP, as the phone serves its UDP channel service: each remote
// address gets a channel of its own, carried over a SOCK_SEQPACKET pair so that the
// channel reads one record per datagram and writes one datagram per frame. A flow
// ends when its channel closes; the remote's next datagram starts a new one. Lives
// on the executor of its socket.
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace velmora::testpeer {

class DatagramFlows : public std::enable_shared_from_this<DatagramFlows> {
 public:
  // Serves a channel on the given end of a new pair.
  using Adopt = std::function<void(int fd)>;

  DatagramFlows(asio::ip::udp::socket socket, Adopt adopt);
  void start();
  void close();

 private:
  struct Flow {
    explicit Flow(asio::posix::stream_descriptor end) : end(std::move(end)) {}
    asio::posix::stream_descriptor end;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(70000);
  };
  void receive();
  void deliver(std::size_t n);
  void pump(const asio::ip::udp::endpoint& remote, const std::shared_ptr<Flow>& flow);

  asio::ip::udp::socket socket_;
  const Adopt adopt_;
  std::map<asio::ip::udp::endpoint, std::shared_ptr<Flow>> flows_;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536);
  asio::ip::udp::endpoint from_;
  bool closed_ = false;
};

}  // namespace velmora::testpeer
