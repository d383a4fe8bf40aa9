/*
 * Binds real UDP sockets on loopback through DNSProxy::bindUDP and checks both outcomes: the exact
 * error text on failure and the socket's mode on success. A port of 0 lets the kernel choose, and
 * localPort reads the choice back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "daemon/dns/DNSProxy.h"

using namespace velmora;

namespace {

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

TEST(BindUDP, ReportsWhyItCannotBind) {
  // A port of our own that is in use, so the test needs no privileges.
  auto holder = DNSProxy::bindUDP("127.0.0.1", 0);
  ASSERT_TRUE(holder.ok()) << holder.error();
  // holder has to stay in scope until the rows have run, since closing it would free the port and
  // the first row would then bind.
  const uint16_t taken = localPort(holder.value().get());
  const std::string inUse =
      "bind: " + std::string(std::strerror(EADDRINUSE)) + " (" + std::to_string(EADDRINUSE) + ")";

  struct Row {
    std::string host;
    uint16_t port;
    std::string error;
  };
  const Row rows[] = {
      {"127.0.0.1", taken, inUse},
      {"localhost", 0, "bad listen address localhost"},
      {"::1", 0, "bad listen address ::1"},
      {"127.0.0.256", 0, "bad listen address 127.0.0.256"},
  };
  for (const Row& r : rows) {
    const auto got = DNSProxy::bindUDP(r.host, r.port);
    ASSERT_FALSE(got.ok()) << r.host;
    EXPECT_EQ(got.error(), r.error);
  }
}

TEST(BindUDP, GivesANonBlockingSocketWithoutAddressReuse) {
  auto bound = DNSProxy::bindUDP("127.0.0.1", 0);
  ASSERT_TRUE(bound.ok()) << bound.error();
  const int fd = bound.value().get();
  int reuse = -1;
  socklen_t len = sizeof reuse;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len), 0);
  EXPECT_EQ(reuse, 0);
  char byte;
  // Nothing was sent, so a non-blocking socket fails at once with EAGAIN; a blocking one would
  // hang here.
  EXPECT_EQ(recv(fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
