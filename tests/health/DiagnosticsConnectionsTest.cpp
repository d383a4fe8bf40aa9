// The diagnostics' two connection checks against real sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/health/Diagnostics.h"
#include "platform/UniqueFd.h"
#include "tests/support/TestNamespaces.h"

namespace velmora {
namespace {

// A TCP socket bound to host at port 0 (listening or not); port() is what it got.
struct BoundSocket {
  UniqueFd fd;
  int port = 0;

  BoundSocket(const char* host, bool listening) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, host, &address.sin_addr);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    }
    socklen_t size = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
  }
};

template <class Start>
bool await(Start start) {
  auto queue = SerialQueue::create("test.diagnostics.work");
  std::promise<bool> result;
  int calls = 0;
  start(queue, [&](bool value) {
    if (++calls == 1) result.set_value(value);
  });
  const bool value = result.get_future().get();
  queue->sync([] {});
  EXPECT_EQ(calls, 1);
  return value;
}

TEST(DiagnosticsConnections, TcpConnects) {
  BoundSocket listener("127.0.0.1", true);
  BoundSocket closed("127.0.0.1", false);
  struct Case {
    int port;
    bool expected;
  };
  for (const Case c : {Case{listener.port, true}, Case{closed.port, false}, Case{0, false},
                       Case{70000, false}, Case{-5, false}}) {
    EXPECT_EQ(
        await([&](auto queue, auto done) { tcpConnects("127.0.0.1", c.port, 2.0, queue, done); }),
        c.expected)
        << c.port;
  }
}

TEST(DiagnosticsConnections, TcpConnectsGivesUpAtItsTimeoutInPrivateNamespaces) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  // A TUN device that nobody reads swallows the SYN: the connection never leaves
  // preparing, so only the timer can end the check.
  const std::string ip = testsupport::ipTool();
  ASSERT_TRUE(testsupport::run({ip, "tuntap", "add", "dev", "tun9", "mode", "tun"}));
  ASSERT_TRUE(testsupport::run({ip, "addr", "add", "10.99.0.1/24", "dev", "tun9"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "tun9", "up"}));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      await([](auto queue, auto done) { tcpConnects("10.99.0.2", 80, 0.3, queue, done); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// Serves one connection on the probe destination with `reply` (nothing when empty) and
// keeps it open until the test ends.
class ProbeDestination {
 public:
  explicit ProbeDestination(std::string reply) : reply_(std::move(reply)) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(49002);
    ::inet_pton(AF_INET, "198.18.0.1", &address.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    thread_ = std::thread([this] {
      client_ = UniqueFd(::accept(fd_.get(), nullptr, nullptr));
      if (client_ && !reply_.empty()) {
        EXPECT_EQ(::send(client_.get(), reply_.data(), reply_.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(reply_.size()));
      }
      accepted_.set_value();
    });
  }
  ~ProbeDestination() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::string reply_;
  UniqueFd fd_;
  UniqueFd client_;
  std::promise<void> accepted_;
  std::thread thread_;
};

TEST(DiagnosticsConnections, SystemProbeReplyInPrivateNamespaces) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  const auto probe = [](double timeout) {
    return await([&](auto queue, auto done) { systemProbeReply(timeout, queue, done); });
  };
  // No route to the probe destination: the connection only waits, so the timeout decides.
  EXPECT_FALSE(probe(0.3));
  ASSERT_TRUE(
      testsupport::run({testsupport::ipTool(), "addr", "add", "198.18.0.1/32", "dev", "lo"}));
  {
    ProbeDestination peer("QX-PROBE v1 cell=up\n");
    EXPECT_TRUE(probe(5.0));
  }
  {
    ProbeDestination peer("HTTP/1.1 200 OK\r\n");
    EXPECT_FALSE(probe(5.0));
  }
  {
    ProbeDestination silent("");
    EXPECT_FALSE(probe(0.3));
  }
  // Nothing listens: refused, which only makes the connection wait.
  EXPECT_FALSE(probe(0.5));
}

}  // namespace
}  // namespace velmora
