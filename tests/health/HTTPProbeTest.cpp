// The HTTP probe against real local servers: direct and through a SOCKS5 server (a scripted
// one for each refusal, and the real forwarder with the test peer for the whole path).
#include <gtest/gtest.h>

#include <future>

#include "app/health/HTTPProbe.h"
#include "platform/Clock.h"
#include "tests/socks/ProxyPath.h"
#include "tests/socks/ScriptedServer.h"
#include "tests/support/Loopback.h"

namespace velmora {
namespace {

using sockstest::ScriptedServer;
using Bytes = std::vector<std::uint8_t>;

// Connects HTTPProbe to servers on the loopback address, where a handler function plays the remote
// end and a ProbeRun supplies the queue and catches the outcome. The direct tests cover the
// request, the check of the answer and the timeouts; the proxied ones go through the stages of the
// SOCKS exchange. Exact times are tested on a manual clock, the rest in real time. This helper
// dereferences the result of make, so it is for addresses that make accepts.
CaptivePortalHost local(std::uint16_t port) {
  return *CaptivePortalHost::make("127.0.0.1", port);
}

// Holds what one probe needs, for one probe only. The completion keeps a pointer to this object,
// so it must outlive the probe. The order of the members matters: the queue is built from the
// clock, and the future is taken from the promise.
struct ProbeRun {
  std::shared_ptr<ManualClock> clock;  // null: the steady clock
  std::shared_ptr<SerialQueue> queue;
  std::promise<ProbeOutcome> promise;
  std::future<ProbeOutcome> future = promise.get_future();
  // Atomic because the test thread reads it while the probe completes elsewhere.
  std::atomic<int> completions{0};

  explicit ProbeRun(bool manual = false)
      : clock(manual ? std::make_shared<ManualClock>() : nullptr),
        queue(SerialQueue::create("probe-test", SerialQueue::Kind::dedicated, clock)) {}

  HTTPProbe::Completion completion() {
    return [this](ProbeOutcome o) {
      // A second set_value would throw, so just the first outcome is stored. Later calls are still
      // counted, which lets a test detect a double completion.
      if (completions++ == 0) promise.set_value(std::move(o));
    };
  }
  // Can be called once per run, since get() empties the future. The 30 s are real time, whatever
  // clock the probe uses.
  ProbeOutcome outcome() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
};

// A server that answers the HEAD request with `answer` and then waits for the close.
std::function<void(int)> answering(std::string answer) {
  return [answer](int fd) {
    ScriptedServer::readUntil(fd, "\r\n\r\n");
    ScriptedServer::writeAll(fd, answer);
    // Keeps the connection open until the probe closes it, so that the outcome depends on the
    // answer and not on the server hanging up.
    ScriptedServer::waitForClose(fd);
  };
}

// "HTTP/1.1" and "HTTP/1.0" fill the eight bytes exactly, whereas "HTTP/2 2" and "SSH-2.0-" do not
// match. The status code comes after them and plays no part, so a 503 is a success too: it shows
// that a web server was reached.
TEST(HTTPProbeDirect, AnswersDecideByTheirFirstEightBytes) {
  const struct {
    const char* answer;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 503 Service Unavailable\r\n\r\n", true},
      {"HTTP/2 200\r\n\r\n", false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  for (const auto& c : cases) {
    ScriptedServer server(answering(c.answer));
    ProbeRun run;
    HTTPProbe::runDirect(run.queue, local(server.port()), "/hotspot-detect.html", 10.0,
                         run.completion());
    const auto outcome = run.outcome();
    if (c.ok) {
      EXPECT_TRUE(outcome.isOk()) << c.answer << ": " << outcome.summary();
    } else {
      ASSERT_FALSE(outcome.isOk()) << c.answer;
      EXPECT_EQ(outcome.failure()->stage, "http-response");
      EXPECT_EQ(outcome.failure()->detail, "not HTTP");
    }
  }
}

TEST(HTTPProbeDirect, SendsTheHeadRequest) {
  std::promise<std::string> seen;
  ScriptedServer server([&](int fd) {
    seen.set_value(ScriptedServer::readUntil(fd, "\r\n\r\n"));
    ScriptedServer::writeAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
    ScriptedServer::waitForClose(fd);
  });
  ProbeRun run;
  HTTPProbe::runDirect(run.queue, local(server.port()), "/hotspot-detect.html", 10.0,
                       run.completion());
  EXPECT_TRUE(run.outcome().isOk());
  // Compares the complete request, including the port in the Host line and the empty line at the
  // end.
  EXPECT_EQ(
      seen.get_future().get(),
      "HEAD /hotspot-detect.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
          "\r\nUser-Agent: Velmora-probe\r\nConnection: close\r\n\r\n");
}

TEST(HTTPProbeDirect, PeerClosingAfterFiveBytes) {
  ScriptedServer server([](int fd) {
    ScriptedServer::readUntil(fd, "\r\n\r\n");
    // These five bytes are a correct beginning but fewer than the eight needed. The handler then
    // returns and the connection closes, so the outcome must be the close and not "not HTTP".
    ScriptedServer::writeAll(fd, "HTTP/");
  });
  ProbeRun run;
  HTTPProbe::runDirect(run.queue, local(server.port()), "/hotspot-detect.html", 10.0,
                       run.completion());
  const auto outcome = run.outcome();
  ASSERT_FALSE(outcome.isOk());
  EXPECT_EQ(outcome.failure()->stage, "http-response");
  EXPECT_EQ(outcome.failure()->detail, "closed by peer");
}

TEST(HTTPProbeDirect, SilentServerTimesOutOnceInItsStage) {
  std::promise<void> requestSeen;
  ScriptedServer server([&](int fd) {
    ScriptedServer::readUntil(fd, "\r\n\r\n");
    requestSeen.set_value();
    ScriptedServer::waitForClose(fd);
  });
  ProbeRun run(true);
  HTTPProbe::runDirect(run.queue, local(server.port()), "/hotspot-detect.html", 10.0,
                       run.completion());
  // The clock may move only once the request has arrived. Otherwise the timeout could hit the
  // probe while it is still connecting and name a different stage.
  ASSERT_EQ(requestSeen.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  run.clock->advance(std::chrono::milliseconds(9999));
  // An empty block on the serial queue: when it returns, work queued before it has run, so a
  // completion set off by the clock would be counted by now.
  run.queue->sync([] {});
  EXPECT_EQ(run.completions.load(), 0);
  // The last millisecond of the 10 s. The reported 10000 ms is exact because time moves only here.
  run.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(run.outcome(), ProbeOutcome::failed("http-response", "timeout", 10000));
  // Nothing pending any more: a late timer or receive cannot complete it again.
  run.clock->advance(std::chrono::seconds(30));
  run.queue->sync([] {});
  EXPECT_EQ(run.completions.load(), 1);
}

// A direct probe does not give up when the connection is refused. It waits out its 1.0 s and then
// reports the timeout together with the refusal, unlike the local proxy port in the next test.
TEST(HTTPProbeDirect, RefusedPortWaitsUntilTheTimeoutAndNamesTheRefusal) {
  const auto refusing = testsupport::refusingPort();
  ProbeRun run;
  HTTPProbe::runDirect(run.queue, local(refusing.port), "/hotspot-detect.html", 1.0,
                       run.completion());
  const auto outcome = run.outcome();
  ASSERT_FALSE(outcome.isOk());
  EXPECT_EQ(outcome.failure()->stage, "dns-or-connect");
  EXPECT_EQ(outcome.failure()->detail, "timeout, Connection refused");
  EXPECT_GE(outcome.ms(), 1000);
}

TEST(HTTPProbeProxied, RefusedLocalPortFailsAtOnce) {
  const auto refusing = testsupport::refusingPort();
  ProbeRun run(true);  // the clock never moves: only the refusal can end it
  HTTPProbe::runProxied(run.queue, refusing.port, local(80), "/hotspot-detect.html", 13.0,
                        run.completion());
  EXPECT_EQ(run.outcome(), ProbeOutcome::failed("connect-local", "Connection refused", 0));
}

// The expected time is 0 ms although the real clock is used: port 0 is turned down without trying
// to connect.
TEST(HTTPProbeProxied, PortZeroIsABadPort) {
  ProbeRun run;
  HTTPProbe::runProxied(run.queue, 0, local(80), "/hotspot-detect.html", 13.0, run.completion());
  EXPECT_EQ(run.outcome(), ProbeOutcome::failed("connect-local", "bad port", 0));
}

// A SOCKS5 server that answers the greeting with `method` and, when that is 05 00, the
// CONNECT (recorded) with reply code `code`.
struct SOCKSScript {
  Bytes method;
  // Has no effect when the greeting is refused, because the server then never gets to the CONNECT.
  std::uint8_t code;
};

TEST(HTTPProbeProxied, SOCKSRefusals) {
  // 05 FF means that no login method is acceptable and 04 00 has the wrong version; both end in
  // the greeting stage with the same text. Reply codes 1, 5 and 6 come with an explanation, while
  // code 4 is shown as the bare number.
  const struct {
    SOCKSScript script;
    const char* stage;
    const char* detail;
  } cases[] = {
      {{{0x05, 0xFF}, 0}, "socks-nego", "unexpected reply"},
      {{{0x04, 0x00}, 0}, "socks-nego", "unexpected reply"},
      {{{0x05, 0x00}, 1}, "socks-reply", "0x01 general failure: no mux channel"},
      {{{0x05, 0x00}, 4}, "socks-reply", "0x04"},
      {{{0x05, 0x00}, 5}, "socks-reply", "0x05 refused: phone could not dial"},
      {{{0x05, 0x00}, 6}, "socks-reply", "0x06 ttl expired: no SYN_ACK from phone"},
  };
  for (const auto& c : cases) {
    std::promise<Bytes> request;
    ScriptedServer server([&](int fd) {
      // The greeting: version 5, one method offered, and that is 0 for no authentication.
      if (ScriptedServer::readExactly(fd, 3) != Bytes{5, 1, 0}) return;
      ScriptedServer::writeAll(fd, c.script.method);
      if (c.script.method != Bytes{5, 0}) return ScriptedServer::waitForClose(fd);
      // Five bytes up to the name length, 13 for "probe.example" and 2 for the port.
      request.set_value(ScriptedServer::readExactly(fd, 5 + 13 + 2));
      // The reply has ten bytes: version, code, a reserved zero, address type 1 for IPv4, four
      // address bytes and two port bytes.
      ScriptedServer::writeAll(fd, Bytes{5, c.script.code, 0, 1, 0, 0, 0, 0, 0, 0});
      ScriptedServer::waitForClose(fd);
    });
    ProbeRun run;
    HTTPProbe::runProxied(run.queue, server.port(), *CaptivePortalHost::make("probe.example", 80),
                          "/hotspot-detect.html", 13.0, run.completion());
    const auto outcome = run.outcome();
    ASSERT_FALSE(outcome.isOk()) << c.detail;
    EXPECT_EQ(outcome.failure()->stage, c.stage);
    EXPECT_EQ(outcome.failure()->detail, c.detail);
    // The request is recorded only after an accepted greeting. Waiting for it in the other cases
    // would block forever.
    if (c.script.method == Bytes{5, 0}) {
      // Address type 3 carries the host by name, so the probe leaves the lookup to the far side of
      // the proxy.
      EXPECT_EQ(request.get_future().get(),
                (Bytes{5,   1,   0,   3,   13,  'p', 'r', 'o', 'b', 'e',
                       '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0,   80}));
    }
  }
}

TEST(HTTPProbeProxied, ThroughTheForwarderAndThePhone) {
  sockstest::ProxyPath path;
  std::string error;
  ASSERT_TRUE(path.start(&error)) << error;
  ProbeRun run;
  HTTPProbe::runProxied(run.queue, path.socksPort(), local(path.httpPort()), "/hotspot-detect.html",
                        13.0, run.completion());
  const auto outcome = run.outcome();
  EXPECT_TRUE(outcome.isOk()) << outcome.summary();

  // Nothing listens where the phone dials: the proxy says the phone could not dial.
  const auto refusing = testsupport::refusingPort();
  // A new ProbeRun is needed because the first one has used up its promise. The path is the one
  // that has just worked, so this failure comes from the target port.
  ProbeRun refused;
  HTTPProbe::runProxied(refused.queue, path.socksPort(), local(refusing.port),
                        "/hotspot-detect.html", 13.0, refused.completion());
  const auto failed = refused.outcome();
  ASSERT_FALSE(failed.isOk());
  EXPECT_EQ(failed.failure()->stage, "socks-reply");
  EXPECT_EQ(failed.failure()->detail, "0x05 refused: phone could not dial");
}

}  // namespace
}  // namespace velmora
