/*
 * Accepts TCP clients on one listening socket, or on one per named interface, and hands each to
 * the base class as an adopted Connection. bindAndListen opens the sockets and arms a one-shot
 * readiness wait on each; when it fires, acceptAll takes clients until the backlog is empty and
 * arms the wait again. Waits and retries hold weak pointers, so the listener and descriptors_
 * alone decide how long a socket lives.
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

class TCPListener : public Listener {
 public:
  TCPListener(NetworkParameters parameters, std::vector<std::string> interfaces)
      : Listener(std::move(parameters), std::move(interfaces)) {}

  ~TCPListener() override {
    // Closed on the executor, where an accept handler may be running.
    if (auto queue = startQueue(); queue && !descriptors_.empty()) {
      // The handler owns the descriptors from here on, because the listener is gone by the time it
      // runs and must not be captured.
      queue->async([descriptors = std::move(descriptors_)] {
        for (const auto& descriptor : descriptors) {
          std::error_code ignored;
          descriptor->close(ignored);
        }
      });
    }
  }

 protected:
  std::error_code bindAndListen(const std::shared_ptr<SerialQueue>& queue,
                                std::uint16_t& boundPort) override {
    if (interfaces().empty()) return listenOn(queue, parameters(), boundPort);
    // The first socket picks the port (unless the parameters fix one); the others take
    // the same port on their own interfaces, where it does not collide.
    NetworkParameters each = parameters();
    // Example: if eth0 is given port 40000, the pass for eth1 requires 40000 too. A required
    // address is kept and only its port is overwritten. The first error ends the loop, and sockets
    // already opened stay in descriptors_ until closeSocket or the destructor.
    for (const auto& name : interfaces()) {
      each.requiredInterface = name;
      if (const auto error = listenOn(queue, each, boundPort)) return error;
      if (!each.requiredLocalEndpoint) each.requiredLocalEndpoint = NetworkEndpoint{};
      each.requiredLocalEndpoint->port = boundPort;
    }
    return {};
  }

  void closeSocket() override {
    // Closing aborts a pending wait, whose handler then returns on its error code.
    for (const auto& descriptor : descriptors_) {
      std::error_code ignored;
      descriptor->close(ignored);
    }
    descriptors_.clear();
  }

 private:
  using Descriptor = asio::posix::stream_descriptor;

  std::error_code listenOn(const std::shared_ptr<SerialQueue>& queue,
                           const NetworkParameters& parameters, std::uint16_t& boundPort) {
    auto fd = net::openBoundSocket(SOCK_STREAM, parameters, boundPort);
    if (!fd) return fd.error();
    if (::listen(fd->get(), SOMAXCONN) != 0) return net::lastError();
    // The Asio descriptor owns the socket from here; until release(), an early return closes it
    // through fd.
    auto descriptor = std::make_shared<Descriptor>(queue->executor(), fd->release());
    descriptors_.push_back(descriptor);
    // Runs once bindAndListen has returned: this is the queue's own work.
    waitForClients(descriptor);
    return {};
  }

  void waitForClients(const std::shared_ptr<Descriptor>& descriptor) {
    descriptor->async_wait(Descriptor::wait_read,
                           [weak = weak_from_this(),
                            weakDescriptor = std::weak_ptr(descriptor)](const std::error_code& ec) {
                             auto self = std::static_pointer_cast<TCPListener>(weak.lock());
                             auto descriptor = weakDescriptor.lock();
                             if (!self || !descriptor || ec) return;
                             self->acceptAll(descriptor);
                           });
  }

  void acceptAll(const std::shared_ptr<Descriptor>& descriptor) {
    // Checked on each pass, since delivering a client may lead to closeSocket.
    while (descriptor->is_open()) {
      // On Linux an accepted socket does not inherit these flags from the listening one, so they
      // are set here.
      const int client =
          ::accept4(descriptor->native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client >= 0) {
        UniqueFd fd(client);
        if (parameters().noDelay) {
          const int one = 1;
          ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        deliverConnection(Connection::adopt(std::move(fd), parameters()));
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        // Compiled only where the two values differ, as equal case labels are an error.
        case EWOULDBLOCK:
#endif
          waitForClients(descriptor);
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // The pending client stays queued; try again shortly instead of spinning.
          if (auto queue = startQueue()) {
            // No wait is armed meanwhile: the pending client would make it fire at once. Dropping
            // the returned handle does not cancel the timer.
            queue->after(acceptBackoff,
                         [weak = weak_from_this(), weakDescriptor = std::weak_ptr(descriptor)] {
                           auto self = std::static_pointer_cast<TCPListener>(weak.lock());
                           if (auto descriptor = weakDescriptor.lock(); self && descriptor) {
                             self->acceptAll(descriptor);
                           }
                         });
          }
          return;
        default:
          // ECONNABORTED, EPROTO, EPERM and the like concern one client only.
          continue;
      }
    }
  }

  std::vector<std::shared_ptr<Descriptor>> descriptors_;
};

}  // namespace

// The listener must be owned by a shared_ptr, or weak_from_this() yields nothing and no client is
// accepted.
std::shared_ptr<Listener> makeTCPListener(NetworkParameters parameters,
                                          std::vector<std::string> interfaces) {
  return std::make_shared<TCPListener>(std::move(parameters), std::move(interfaces));
}

}  // namespace velmora
