#pragma once
// SocketIO: the ConnectionIO of a real TCP or connected UDP socket. All socket
// calls are non-blocking and made on the start queue's executor; Asio only waits
// for readiness. Sends use MSG_NOSIGNAL.
#include <memory>

#include "platform/ConnectionIO.h"
#include "platform/UniqueFd.h"

namespace velmora {

class SocketIO : public ConnectionIO {
 public:
  // A dial-out carrier: open() resolves, binds and connects.
  explicit SocketIO(bool datagram);
  // A connected stream socket (an accepted one): open() only takes it over.
  explicit SocketIO(UniqueFd connected);
  ~SocketIO() override;

  bool isDatagram() const override;
  void open(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint& remote,
            const NetworkParameters& parameters, OpenHandler handler) override;
  void read(std::size_t maximumLength, ReadHandler handler) override;
  void write(Bytes content, bool final, WriteHandler handler) override;
  void close() override;
  std::optional<NetworkEndpoint> remoteEndpoint() const override;
  std::optional<NetworkEndpoint> localEndpoint() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velmora
