/*
 * Runs a real PortForwarder between loopback clients and a test usbmuxd, and checks the bytes
 * carried, the counters, the log and how connections end. A client's bytes enter at the
 * forwarder's local port, pass through the USBMux client to phone 7, and come out in a TcpServer
 * handler that plays the service on the phone. The fixture's start() has to run first, because it
 * creates that service, plugs the phone in and starts the forwarder. The other side works on
 * threads of its own, so results that may come late are polled with waitUntil.
 */
#include "app/transport/PortForwarder.h"

#include <dirent.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/transport/TransportFixture.h"

namespace velmora {
namespace {

// Sockets only: the I/O threads open their event descriptors (epoll, eventfd, timerfd)
// lazily, at a moment of their own.
size_t openSockets() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(d)) {
      // A socket's link reads like "socket:[12345]". Longer targets may be cut at 63 bytes, since
      // just the first seven are compared. The descriptor that opendir itself holds is a folder
      // and is not counted.
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      const ssize_t len = ::readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string_view(target, static_cast<size_t>(len)).starts_with("socket:")) {
        ++n;
      }
    }
    ::closedir(d);
  }
  return n;
}

// Members are released in reverse order, so the forwarder is let go before the service. That order
// matters because TcpServer's destructor joins its handler threads, and a handler that reads to
// the end returns once its connection has ended.
class PortForwarderTest : public testing::UsbmuxdTest {
 protected:
  // The service must exist before plugIn, which needs its port. Port 0 lets the system pick the
  // forwarder's local port, and connectClient() asks for it afterwards. An ASSERT that fails here
  // returns from this helper, not from the test that called it.
  void start(std::function<void(UniqueFd)> service) {
    service_ = std::make_unique<testing::TcpServer>(std::move(service));
    ASSERT_TRUE(plugIn(1082, service_->port(), log_.sink()));
    forwarder_ = PortForwarder::create(7, 1082, usbmux_);
    ASSERT_TRUE(forwarder_->start(0));
  }
  UniqueFd connectClient() { return testing::connectTcp(forwarder_->localPort()); }

  std::unique_ptr<testing::TcpServer> service_;
  std::shared_ptr<PortForwarder> forwarder_;
  testing::LogCapture log_;
};

TEST(PortForwarder, StartOnATakenPortFailsAndLeavesNothingOpen) {
  testing::TcpServer holder([](UniqueFd) {});
  auto forwarder = PortForwarder::create(1, 1082);
  // Counted after the holder and the forwarder exist, so a difference can come only from what
  // start() leaves behind.
  const size_t before = openSockets();
  EXPECT_FALSE(forwarder->start(holder.port()));
  EXPECT_EQ(openSockets(), before);
}

TEST_F(PortForwarderTest, ClientWithoutPhoneIsClosedAtOnceButCounted) {
  start([](UniqueFd) {});
  // The phone goes after the forwarder has started, so the client is still accepted and the
  // failure comes from the connect to the phone.
  fake_.detach(7);
  UniqueFd client = connectClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(testing::readAll(client.get()), "");
  EXPECT_TRUE(waitUntil([&] { return forwarder_->activeConnections() == 0; }));
  EXPECT_EQ(forwarder_->totalConnections(), 1);
  EXPECT_TRUE(log_.contains("[USBMux] Connect 7:1082 — no device present"));
}

TEST_F(PortForwarderTest, HundredBytesEachWayCountTwoHundred) {
  start(testing::TcpServer::echoer());
  UniqueFd client = connectClient();
  std::string sent(100, 'q');
  ASSERT_TRUE(testing::sendAll(client.get(), sent.data(), sent.size()));
  EXPECT_EQ(testing::readAll(client.get(), 100), sent);
  // The client can have its echo before the counter is raised, hence the wait. The total takes
  // both directions: 100 bytes up and 100 down make 200.
  EXPECT_TRUE(waitUntil([&] { return forwarder_->totalBytes() == 200; }));
  EXPECT_EQ(forwarder_->activeConnections(), 1);
  EXPECT_EQ(forwarder_->totalConnections(), 1);
}

// Connection control makes a new forwarder for every connection: each one, not only
// the first of the process, must reach the phone.
TEST_F(PortForwarderTest, EveryNewForwarderReachesThePhone) {
  start(testing::TcpServer::echoer());
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The first round stops the forwarder that start() made, later rounds the one of the round
    // before. Each text is unique, such as "round 2.1", so bytes from another connection would not
    // match.
    forwarder_->stop();
    forwarder_ = PortForwarder::create(7, 1082, usbmux_);
    ASSERT_TRUE(forwarder_->start(0));
    for (int c = 0; c < 3; ++c) {
      UniqueFd client = connectClient();
      const timeval limit{5, 0};  // a forwarder that never answers fails the test
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      const std::string sent = "round " + std::to_string(i) + "." + std::to_string(c);
      ASSERT_TRUE(testing::sendAll(client.get(), sent.data(), sent.size()));
      EXPECT_EQ(testing::readAll(client.get(), sent.size()), sent);
    }
  }
}

TEST_F(PortForwarderTest, HalfCloseEndsTheWholeBridge) {
  std::atomic<bool> serviceSawEnd{false};
  std::atomic<bool> serviceWriteFailed{false};
  start([&](UniqueFd fd) {
    std::string got = testing::readAll(fd.get());
    serviceSawEnd = got == "bye";
    // The phone side was shut down in both directions: later writes go nowhere.
    const std::string late(1 << 16, 'z');
    // The first writes may still fit in socket buffers and succeed after the other end is gone. Up
    // to 1024 writes of 64 KiB, 64 MiB in all, go far enough for the failure to show.
    for (int i = 0; i < 1024 && !serviceWriteFailed; ++i) {
      serviceWriteFailed = !testing::sendAll(fd.get(), late.data(), late.size());
    }
  });
  UniqueFd client = connectClient();
  ASSERT_TRUE(testing::sendAll(client.get(), "bye", 3));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(testing::readAll(client.get()), "");
  EXPECT_TRUE(waitUntil([&] { return serviceSawEnd.load(); }));
  EXPECT_TRUE(waitUntil([&] { return forwarder_->activeConnections() == 0; }));
  EXPECT_TRUE(waitUntil([&] { return serviceWriteFailed.load(); }));
}

TEST_F(PortForwarderTest, StopClosesEveryBridgeAndZeroesCounters) {
  start(testing::TcpServer::echoer());
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 3; ++i) {
    // The echoed byte proves that this bridge is up all the way to the service, so the count of 3
    // below needs no wait.
    clients.push_back(connectClient());
    ASSERT_TRUE(testing::sendAll(clients.back().get(), "x", 1));
    EXPECT_EQ(testing::readAll(clients.back().get(), 1), "x");
  }
  ASSERT_EQ(forwarder_->activeConnections(), 3);
  forwarder_->stop();
  // Read without waiting: the counters must be zero by the time stop() returns.
  EXPECT_EQ(forwarder_->activeConnections(), 0);
  EXPECT_EQ(forwarder_->totalConnections(), 0);
  EXPECT_EQ(forwarder_->totalBytes(), 0);
  for (auto& c : clients) EXPECT_EQ(testing::readAll(c.get()), "");
  EXPECT_TRUE(waitUntil([&] { return fake_.openTunnels() == 0; }));
  EXPECT_FALSE(testing::connectTcp(forwarder_->localPort()));
}

TEST_F(PortForwarderTest, StopWhileUsbmuxdAnswersClosesBothSocketsUnused) {
  // -1 means the handler has not finished. 0 means its connection came and ended without a byte,
  // so "early" was not passed on.
  std::atomic<int> serviceBytes{-1};
  start([&](UniqueFd fd) { serviceBytes = static_cast<int>(testing::readAll(fd.get()).size()); });
  fake_.setConnectDelay(300ms);
  UniqueFd client = connectClient();
  ASSERT_TRUE(testing::sendAll(client.get(), "early", 5));
  // Shows that the client was accepted. The 300 ms delay then keeps usbmuxd's answer pending while
  // stop() runs.
  ASSERT_TRUE(waitUntil([&] { return forwarder_->totalConnections() == 1; }));
  forwarder_->stop();
  // When the answer comes the phone socket is opened and closed at once.
  EXPECT_TRUE(waitUntil([&] { return serviceBytes.load() >= 0; }));
  EXPECT_EQ(serviceBytes.load(), 0);
  EXPECT_EQ(testing::readAll(client.get()), "");
}

TEST_F(PortForwarderTest, CurlFetchesThroughTheForwarder) {
  const auto curl = findExecutable({"/usr/bin/curl"});
  if (!curl) GTEST_SKIP() << "curl is not installed";
  const std::string body = testing::patternBody(200000);
  start(testing::TcpServer::http());
  ProcessOptions options;
  // Longer than curl's own limit of 15 seconds, so a stalled transfer ends with curl's error text
  // and not with a killed process.
  options.deadline = 20s;
  const ProcessResult r =
      runProcess({*curl, "-sS", "--max-time", "15",
                  "http://127.0.0.1:" + std::to_string(forwarder_->localPort()) + "/size/200000"},
                 options);
  EXPECT_TRUE(r.succeeded()) << r.err;
  // Compared inside EXPECT_TRUE so that a failure prints the size and not 200000 bytes of body.
  EXPECT_TRUE(r.out == body) << "body of " << r.out.size() << " bytes differs";
  // At least, not equal: the request and the response header are carried through the bridge too.
  EXPECT_TRUE(
      waitUntil([&] { return forwarder_->totalBytes() >= static_cast<int64_t>(body.size()); }));
}

}  // namespace
}  // namespace velmora
