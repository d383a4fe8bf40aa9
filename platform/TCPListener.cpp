/*
 * Listens on a TCP socket and hands each accepted client to the Listener base as a Connection.
 * Asio reports only that the socket is readable; acceptAll then takes clients until the kernel has
 * no more and arms the next wait. Each wait fires once, so the listener stays alive only through
 * this cycle of waiting and accepting, or through the timer that replaces the wait when
 * descriptors or memory run out.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <asio/posix/stream_descriptor.hpp>

#include "platform/ListenerTransports.h"
#include "platform/SerialQueue.h"
#include "platform/SocketSupport.h"

namespace velmora {

namespace {

// Pause before accepting again when the process or system is out of descriptors.
constexpr std::chrono::milliseconds acceptBackoff{100};

// Has to be owned by a shared_ptr, since waits and timers reach it through weak_from_this and do
// nothing once it is gone.
class TCPListener : public Listener {
 public:
  explicit TCPListener(NetworkParameters parameters) : Listener(std::move(parameters)) {}

  ~TCPListener() override {
    // Closed on the executor, where an accept handler may be running.
    if (auto queue = startQueue(); queue && descriptor_) {
      queue->async(
          [descriptor = std::shared_ptr<asio::posix::stream_descriptor>(std::move(descriptor_))] {
            std::error_code ignored;
            descriptor->close(ignored);
          });
    }
  }

 protected:
  std::error_code bindAndListen(const std::shared_ptr<SerialQueue>& queue,
                                std::uint16_t& boundPort) override {
    auto fd = net::openBoundSocket(SOCK_STREAM, parameters(), boundPort);
    if (!fd) return fd.error();
    if (::listen(fd->get(), SOMAXCONN) != 0) return net::lastError();
    // Until this release `fd` owns the socket, so a failed listen closes it on return. From here
    // on the descriptor does.
    descriptor_ =
        std::make_unique<asio::posix::stream_descriptor>(queue->executor(), fd->release());
    waitForClients();
    return {};
  }

  void closeSocket() override {
    if (!descriptor_) return;
    std::error_code ignored;
    // Closing completes a pending wait with an error, which its handler takes as the sign to stop.
    descriptor_->close(ignored);
    descriptor_.reset();
  }

 private:
  void waitForClients() {
    if (!descriptor_) return;
    descriptor_->async_wait(asio::posix::stream_descriptor::wait_read,
                            [weak = weak_from_this()](const std::error_code& ec) {
                              auto self = std::static_pointer_cast<TCPListener>(weak.lock());
                              if (!self || ec) return;
                              self->acceptAll();
                            });
  }

  void acceptAll() {
    // The condition is checked again for each client because delivering a connection may lead to
    // closeSocket, which resets the descriptor.
    while (descriptor_) {
      const int client =
          ::accept4(descriptor_->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        UniqueFd fd(client);
        if (parameters().noDelay) {
          const int one = 1;
          ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        deliverConnection(Connection::adopt(std::move(fd), parameters()));
        continue;
      }
      // An interrupted call (EINTR) also lands in the default case and is simply repeated.
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          waitForClients();
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // The pending client stays queued; try again shortly instead of spinning.
          if (auto queue = startQueue()) {
            queue->after(acceptBackoff, [weak = weak_from_this()] {
              if (auto self = std::static_pointer_cast<TCPListener>(weak.lock())) self->acceptAll();
            });
          }
          return;
        default:
          // ECONNABORTED, EPROTO, EPERM and the like concern one client only.
          continue;
      }
    }
  }

  std::unique_ptr<asio::posix::stream_descriptor> descriptor_;
};

}  // namespace

std::shared_ptr<Listener> makeTCPListener(NetworkParameters parameters) {
  return std::make_shared<TCPListener>(std::move(parameters));
}

}  // namespace velmora
