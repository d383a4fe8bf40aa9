/*
 * Runs the client side of a SOCKS5 handshake over a socket pair, with the test playing the proxy
 * from a script of bytes. The first step may only write; after that each scripted byte is sent and
 * followed by one step until the handshake is done or has failed. The test then compares the
 * outcome, the bound address and everything the proxy received.
 */
#include "daemon/engine/Socks5Handshake.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace velmora::engine {
namespace {

struct HandshakeCase {
  const char* name;
  std::vector<uint8_t> proxySays;  // everything the proxy sends, in order
  bool proxyCloses;                // and then it closes
  Socks5Handshake::Progress outcome;
  // Compared only when the outcome is done; empty there means that the reply named no IPv4
  // address.
  std::optional<Endpoint> bound;
};

class Socks5HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

// The proxy's bytes arrive one at a time, each followed by a step, so every reply
// is split at every offset.
TEST_P(Socks5HandshakeTest, EndsAsTheProxyAnswers) {
  const auto& c = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const UniqueFd client(fds[0]), proxy(fds[1]);
  // Without this, a step that wants more input than has arrived would block the test for good.
  ASSERT_EQ(::fcntl(client.get(), F_SETFL, O_NONBLOCK), 0);
  Socks5Handshake handshake(socks5::cmdConnect, {0xc0000201, 443});
  // Readiness flags shared with step: the test raises canRead when it has sent something, and step
  // has to lower it before it reports waiting.
  bool canWrite = true, canRead = false;
  auto progress = handshake.step(client.get(), canWrite, canRead);
  for (size_t i = 0; i < c.proxySays.size() && progress == Socks5Handshake::Progress::waiting;
       ++i) {
    ASSERT_EQ(::send(proxy.get(), &c.proxySays[i], 1, MSG_NOSIGNAL), 1);
    canRead = true;
    progress = handshake.step(client.get(), canWrite, canRead);
    EXPECT_TRUE(progress != Socks5Handshake::Progress::waiting || !canRead)
        << "waiting with input left to read, at byte " << i;
  }
  if (c.proxyCloses && progress == Socks5Handshake::Progress::waiting) {
    ::shutdown(proxy.get(), SHUT_WR);
    // The end of the stream also counts as readable; the step must look at the socket to notice
    // it.
    canRead = true;
    progress = handshake.step(client.get(), canWrite, canRead);
  }
  EXPECT_EQ(progress, c.outcome);
  if (c.outcome == Socks5Handshake::Progress::done) {
    EXPECT_EQ(handshake.reply().bound, c.bound);
  }

  // What the proxy heard: the greeting, and the request once the method was accepted.
  std::vector<uint8_t> heard(64);
  // The proxy shut down only its sending side, so it can still read here. All steps have run, so
  // there is nothing to wait for.
  const ssize_t n = ::recv(proxy.get(), heard.data(), heard.size(), MSG_DONTWAIT);
  heard.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<uint8_t> expected(socks5::greeting.begin(), socks5::greeting.end());
  // Byte 1 of the script is the chosen method. A refusal (0xff) or an empty script means that the
  // request must never have been sent.
  if (c.proxySays.size() >= 2 && c.proxySays[1] == 0) {
    const auto request = socks5::request(socks5::cmdConnect, {0xc0000201, 443});
    expected.insert(expected.end(), request.begin(), request.end());
  }
  EXPECT_EQ(heard, expected);
}

using P = Socks5Handshake::Progress;
INSTANTIATE_TEST_SUITE_P(
    Cases, Socks5HandshakeTest,
    ::testing::Values(
        HandshakeCase{"accepted",
                      {5, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90},
                      false,
                      P::done,
                      Endpoint{0x0a000001, 8080}},
        HandshakeCase{"acceptedWithADomain",
                      {5, 0, 5, 0, 0, 3, 4, 'a', '.', 'b', 'c', 0, 80},
                      false,
                      P::done,
                      std::nullopt},
        HandshakeCase{"methodRefused", {5, 0xff}, false, P::failed, std::nullopt},
        HandshakeCase{
            "connectRefused", {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, false, P::failed, std::nullopt},
        HandshakeCase{"unknownAddressType", {5, 0, 5, 0, 0, 9, 0}, false, P::failed, std::nullopt},
        HandshakeCase{"closedMidReply", {5, 0, 5, 0, 0, 1, 10}, true, P::failed, std::nullopt},
        HandshakeCase{"closedBeforeAnswering", {}, true, P::failed, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::engine
