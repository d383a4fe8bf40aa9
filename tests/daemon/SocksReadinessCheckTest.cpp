/*
 * Runs the readiness check over real loopback sockets while its time comes from a clock moved by
 * hand. A small server thread plays the proxy, and the fixture starts the check, moves the clock
 * and keeps the first outcome, where no message means the proxy passed. Socket traffic still
 * happens in real time, so the tests wait for a sign of it, such as the greeting, before they move
 * the clock, and they sync with the check's queue before they count outcomes.
 */
#include "daemon/SocksReadinessCheck.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/UniqueFd.h"
#include "tests/support/Loopback.h"
#include "tests/support/Wait.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A one-connection TCP server on 127.0.0.1 that plays a proxy's greeting reply.
class FakeProxy {
 public:
  // `reply` is written after the 3-byte greeting arrives; with `hang` the
  // connection then stays open, otherwise it is closed.
  FakeProxy(std::string reply, bool hang) {
    // Listening starts before the thread does, so once the constructor returns the port is known
    // and a connect succeeds even if accept4 has not been reached.
    listener_ = testsupport::listenLoopbackTcp(4);
    port_ = testsupport::boundPort(listener_.get());
    thread_ = std::thread([this, reply = std::move(reply), hang] {
      UniqueFd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c) return;
      char greeting[3];
      size_t got = 0;
      // TCP may split the greeting: after a first read of 1 byte the next one asks for the other
      // 2. A close or an error ends the thread with the greeting promise unset.
      while (got < 3) {
        const ssize_t n = ::recv(c.get(), greeting + got, 3 - got, 0);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      greetingSeen_.set_value(std::string(greeting, 3));
      ::send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      // Set for an empty reply too, so the silent case can wait on it in the same way.
      replied_.set_value();
      if (hang) {
        char x;
        ::recv(c.get(), &x, 1, 0);  // until the checker closes
      }
    });
  }
  // On Linux the shutdown wakes a thread still blocked in accept4, so the join ends even if nobody
  // connected. A thread holding a connection open ends only when the checker closes its side.
  ~FakeProxy() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Call it once per proxy, as a promise hands out its future a single time; replied() has the
  // same limit.
  std::future<std::string> greeting() { return greetingSeen_.get_future(); }
  // Ready once the reply has been written.
  std::future<void> replied() { return replied_.get_future(); }

 private:
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::promise<std::string> greetingSeen_;
  std::promise<void> replied_;
  std::thread thread_;
};

class SocksCheckTest : public testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SocksReadinessCheck> check = SocksReadinessCheck::create(clock);
  std::promise<std::optional<std::string>> result;
  std::atomic<int> outcomes{0};

  void start(int64_t port) {
    // Only the first outcome reaches the promise, since a second set_value would throw. Later ones
    // just raise the count, which is how a test notices a duplicate.
    check->start(port, [this](const std::optional<std::string>& m) {
      if (outcomes++ == 0) result.set_value(m);
    });
    check->queue()->sync([] {});  // the deadline is armed from here on
  }
  // Waits in real time, not on the manual clock, and takes the promise's only future, so a test
  // calls it at most once. The fallback text equals none of the expected outcomes.
  std::optional<std::string> outcome() {
    auto f = result.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return "(no outcome)";
    return f.get();
  }
  void advance(std::chrono::duration<double> d) {
    clock->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
    check->queue()->sync([] {});
  }
};

struct ReplyCase {
  const char* name;
  std::string reply;
  bool hang;
  std::optional<std::string> outcome;
};

void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string refusedMessage = "Local SOCKS proxy did not accept the handshake.";
const std::string timedOut = "Local SOCKS proxy readiness timed out.";

class SocksCheckReplies : public SocksCheckTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(SocksCheckReplies, JudgesTheGreetingReply) {
  FakeProxy proxy(GetParam().reply, GetParam().hang);
  auto greeting = proxy.greeting();
  auto replied = proxy.replied();
  start(proxy.port());
  ASSERT_EQ(greeting.wait_for(10s), std::future_status::ready);
  // The length is given because the last byte is zero and would otherwise end the string after two
  // bytes.
  EXPECT_EQ(greeting.get(), std::string("\x05\x01\x00", 3));
  if (GetParam().outcome == timedOut) {
    // Whatever came so far was not enough (the check has taken it from the socket);
    // only the deadline ends it.
    ASSERT_EQ(replied.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return testsupport::nothingUnreadFrom(proxy.port()); }));
    // The bytes can be gone from the socket while their handler still runs; the sync lets it
    // finish before time moves.
    check->queue()->sync([] {});
    // 2.9 s must not be enough, and the next 0.1 s brings the total to the 3 s at which the check
    // gives up.
    advance(2.9s);
    EXPECT_EQ(outcomes.load(), 0);
    advance(0.1s);
  }
  EXPECT_EQ(outcome(), GetParam().outcome);
  // Moves past the deadline also in the cases that were settled by the reply.
  advance(5s);
  EXPECT_EQ(outcomes.load(), 1) << "a late deadline reports nothing";
}

// Replies with a zero byte need an explicit length: as a plain literal, the accepting reply would
// shrink to the single byte of OneByteThenClose.
INSTANTIATE_TEST_SUITE_P(
    Replies, SocksCheckReplies,
    testing::Values(ReplyCase{"NoAuthAccepted", std::string("\x05\x00", 2), true, std::nullopt},
                    ReplyCase{"NoAcceptableMethod", "\x05\xff", false, refusedMessage},
                    ReplyCase{"WrongVersion", std::string("\x04\x00", 2), false, refusedMessage},
                    ReplyCase{"OneByteThenClose", "\x05", false, refusedMessage},
                    ReplyCase{"CloseWithoutReply", "", false, refusedMessage},
                    ReplyCase{"OneByteThenSilence", "\x05", true, timedOut},
                    ReplyCase{"Silence", "", true, timedOut}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocksCheckTest, PortsOutsideTheRangeFailAtOnce) {
  // 65536 is one above the largest port. Cut to 16 bits it would become 0, and -1 would become
  // 65535, so the range has to be checked on the wide value.
  for (int64_t port : {int64_t{0}, int64_t{-1}, int64_t{65536}}) {
    std::promise<std::optional<std::string>> p;
    check->start(port, [&](const std::optional<std::string>& m) { p.set_value(m); });
    EXPECT_EQ(p.get_future().get(), "Invalid local SOCKS port.") << port;
  }
}

TEST_F(SocksCheckTest, NothingListeningEndsByTheDeadline) {
  const auto closed = testsupport::refusingPort();
  start(closed.port);
  // Eleven steps make 2.75 s, still short of the deadline; the twelfth below reaches 3 s.
  for (int i = 0; i < 11; ++i) advance(0.25s);  // refused connects are retried meanwhile
  EXPECT_EQ(outcomes.load(), 0);
  advance(0.25s);
  EXPECT_EQ(outcome(), timedOut);
}

TEST_F(SocksCheckTest, AProxyThatComesUpBeforeTheDeadlinePasses) {
  auto closed = testsupport::refusingPort();
  start(closed.port);
  advance(0.5s);
  // The proxy comes up on the socket that held the port all along.
  const UniqueFd listener = std::move(closed.socket);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  std::thread server([&] {
    UniqueFd c(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char g[3];
    ::recv(c.get(), g, 3, MSG_WAITALL);
    ::send(c.get(), "\x05\x00", 2, MSG_NOSIGNAL);
    char x;
    ::recv(c.get(), &x, 1, 0);
  });
  // A connect made before the listen was refused and its retry is armed beside the
  // deadline: the clock moves to it once; a connect made after the listen goes through.
  auto f = result.get_future();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return clock->pending() > 1 || f.wait_for(0s) == std::future_status::ready; }));
  // This brings the clock to 0.75 s at most, far from the 3 s deadline, so a timeout cannot be the
  // outcome.
  if (f.wait_for(0s) != std::future_status::ready) advance(0.25s);
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
  server.join();
}

TEST_F(SocksCheckTest, CancelledCheckReportsNothing) {
  FakeProxy proxy("", true);
  auto greeting = proxy.greeting();
  start(proxy.port());
  ASSERT_EQ(greeting.wait_for(10s), std::future_status::ready);
  // The greeting has arrived but no reply will, so the check is cancelled in mid-handshake; the 5
  // s that follow would otherwise bring the timeout message.
  check->cancel();
  advance(5s);
  EXPECT_EQ(outcomes.load(), 0);
}

}  // namespace
}  // namespace velmora
