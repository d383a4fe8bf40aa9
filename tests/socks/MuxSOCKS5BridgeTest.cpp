// The SOCKS5 bridge against real loopback clients, with fake conduits playing the phone and
// a manual clock driving the SYN_ACK wait, the negotiation deadline and the reaper.
#include <gtest/gtest.h>

#include "tests/socks/CaseName.h"

#include <thread>

#include "app/mux/MuxSOCKS5Bridge.h"
#include "tests/mux/MuxTestSupport.h"
#include "tests/socks/FakeClientIO.h"
#include "tests/socks/ForwarderHarness.h"
#include "tests/support/Wait.h"

namespace velmora::sockstest {
namespace {

SOCKSTEST_PRINT_CASES_BY_NAME()

using namespace std::chrono_literals;
using muxtest::concat;
using muxtest::hex;

const Bytes replyOf(std::uint8_t rep) {
  return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}
const Bytes dest = socksIPv4(10, 0, 0, 1, 80);
const std::string destText = "10.0.0.1:80";

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

struct NegotiationCase {
  const char* name;
  const char* sent;  // hex, the whole conversation from the client
  bool closeWrite;   // the client ends its data after sending
  bool conduitReady;
  const char* expectedReply;  // hex of everything the client receives before the close
  const char* expectedLog;    // one line the bridge must log, or ""
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, AnswersThenCloses) {
  const auto& c = GetParam();
  ForwarderHarness h(1, false);
  h.conduits[0]->ready = c.conduitReady;
  ASSERT_TRUE(h.start());
  TestSocket client = h.connect();
  ASSERT_TRUE(client.sendAll(hex(c.sent)));
  if (c.closeWrite) client.shutdownWrite();
  EXPECT_EQ(client.readToEnd(), hex(c.expectedReply));
  if (*c.expectedLog) {
    EXPECT_TRUE(h.waitForLog(c.expectedLog)) << c.expectedLog;
  }
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::syn), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Socks, Negotiation,
    ::testing::Values(
        NegotiationCase{"NotSocks5Greeting", "040100", false, true, "",
                        "[MuxForwarder] fail: not SOCKS5 (ver=4)"},
        NegotiationCase{"ShortGreeting", "05", true, true, "",
                        "[MuxForwarder] fail: nego read short or EOF (isComplete=true)"},
        NegotiationCase{"ShortMethods", "0502 00", true, true, "",
                        "[MuxForwarder] fail: nego read short or EOF (isComplete=true)"},
        NegotiationCase{"AtypTwoAfterHead", "050100 05010002AA", false, true,
                        "0500 05080001000000000000", ""},
        NegotiationCase{"Bind", "050100 05020001 7F000001 0050", false, true,
                        "0500 05070001000000000000", ""},
        NegotiationCase{"UdpAssociateWithoutUdpConduit", "050100 05030001 00000000 0000", false,
                        true, "0500 05070001000000000000", ""},
        NegotiationCase{"RequestVersion4ReadInFull", "050100 04010001 7F000001 0050", false, true,
                        "0500", "[MuxForwarder] fail: request not SOCKS5 (ver=4)"},
        NegotiationCase{"DomainNotUtf8", "050100 05010003 02C328 0050", false, true,
                        "0500 05080001000000000000", ""},
        NegotiationCase{"RequestCutShort", "050100 05010003 05 6869", true, true, "0500",
                        "[MuxForwarder] fail: request read short or EOF (isComplete=true)"},
        NegotiationCase{
            "NoConduitReady", "0500 05010001 0A000001 0050", false, false,
            "0500 05010001000000000000",
            "[MuxForwarder] open FAILED 10.0.0.1:80: no mux channel accepted the stream"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bridge, ZeroLengthDomainOpensAStreamToAnEmptyName) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  TestSocket client = h.connectRequest(socksDomain("", 443));
  auto syn = h.conduits[0]->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  EXPECT_EQ(Bytes(syn->payload.begin(), syn->payload.begin() + 5), hex("00 03 00 01BB"));
  EXPECT_TRUE(h.waitForLog("[MuxForwarder] bridge → :443"));
}

class BridgeOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.start());
    client = h.connectRequest(dest);
    auto syn = h.conduits[0]->waitForFrame(MuxFrameType::syn);
    ASSERT_TRUE(syn);
    id = syn->streamID;
    // The bridge's first SYN_ACK poll is scheduled once its request handling has finished.
    h.settle();
  }
  // The SYN_ACK wait polls once per 50 ms of the manual clock.
  void polls(int n) { h.advance(n * 50ms); }
  void phone(const Bytes& frames) {
    h.conduits[0]->feed(frames);
    h.settle();
  }
  void openWithReply() {
    phone(muxtest::synAckOk(id));
    polls(1);
    ASSERT_EQ(client.readUpTo(10), replyOf(0));
  }

  ForwarderHarness h{1, false};
  TestSocket client = TestSocket::connectTCP(0);
  std::uint32_t id = 0;
};

TEST_F(BridgeOpen, ReplyZeroThenBytesBothWays) {
  openWithReply();
  EXPECT_TRUE(h.hasLogLine("[MuxForwarder] bridge → " + destText));
  ASSERT_TRUE(client.sendAll(text("hello")));
  auto up = h.conduits[0]->waitForFrame(MuxFrameType::data);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, text("hello"));
  phone(muxtest::frame(MuxFrameType::data, id, text("world")));
  EXPECT_EQ(client.readUpTo(5), text("world"));
  EXPECT_TRUE(h.notifications().empty()) << "a successful open posts nothing";
}

struct RefusalCase {
  const char* name;
  Bytes (*answer)(std::uint32_t id);
  const char* reason;
};

class BridgeRefusal : public BridgeOpen, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BridgeRefusal, RepliesFiveAndLogsWhy) {
  phone(GetParam().answer(id));
  polls(1);
  EXPECT_EQ(client.readToEnd(), replyOf(5));
  EXPECT_TRUE(h.waitForLog("[MuxForwarder] open FAILED " + destText + ": " + GetParam().reason +
                           " after 0.00s"));
  EXPECT_EQ(h.notifications(), (std::vector<std::string>{"open-failed"}));
}

INSTANTIATE_TEST_SUITE_P(
    Socks, BridgeRefusal,
    ::testing::Values(
        RefusalCase{"Refused",
                    [](std::uint32_t id) { return muxtest::synAck(id, 3, std::nullopt); },
                    "phone replied connectionRefused"},
        RefusalCase{"Unreachable",
                    [](std::uint32_t id) { return muxtest::synAck(id, 2, std::nullopt); },
                    "phone replied hostUnreachable"},
        RefusalCase{"ResetBeforeSynAck", [](std::uint32_t id) { return muxtest::rst(id); },
                    "stream reset before SYN_ACK (channel closed?)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeOpen, NeverAnsweredPendsAfterOneSecondAndExpiresAfterEleven) {
  // The wait's first poll runs at once; each later one 50 ms after the previous.
  polls(18);
  EXPECT_TRUE(h.notifications().empty());
  polls(1);
  EXPECT_EQ(h.notifications(), (std::vector<std::string>{"open-pending"}));
  polls(199);
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::rst), 0u);
  polls(1);
  EXPECT_EQ(client.readToEnd(), replyOf(6));
  EXPECT_TRUE(h.waitForLog("[MuxForwarder] open FAILED " + destText +
                           ": no SYN_ACK from the phone in 11s after 10.95s"));
  EXPECT_EQ(h.notifications(), (std::vector<std::string>{"open-pending", "open-failed"}));
  EXPECT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::rst)) << "the stream is reset";
}

struct SlowCase {
  const char* name;
  int pollsBeforeAnswer;
  const char* slowLine;  // "" for none
};

class BridgeSlowOpen : public BridgeOpen, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(BridgeSlowOpen, LogsOnlyFromTwoSeconds) {
  polls(GetParam().pollsBeforeAnswer);
  openWithReply();
  const std::string prefix = "[MuxForwarder] open SLOW ";
  bool found = false;
  for (const auto& line : h.logLines()) {
    if (line.rfind(prefix, 0) == 0) {
      found = true;
      EXPECT_EQ(line, prefix + destText + ": " + GetParam().slowLine);
    }
  }
  EXPECT_EQ(found, *GetParam().slowLine != 0);
}

INSTANTIATE_TEST_SUITE_P(Socks, BridgeSlowOpen,
                         ::testing::Values(SlowCase{"At1_9", 37, ""}, SlowCase{"At2_5", 49, "2.5s"},
                                           SlowCase{"At2_0", 39, "2.0s"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeOpen, DataAndFinBeforeTheReplyReachTheClientAfterIt) {
  phone(concat({muxtest::synAckOk(id), muxtest::frame(MuxFrameType::data, id, text("early")),
                muxtest::fin(id)}));
  polls(1);
  EXPECT_EQ(client.readToEnd(), concat({replyOf(0), text("early")}));
  ASSERT_TRUE(client.sendAll(text("still up")));
  auto up = h.conduits[0]->waitForFrame(MuxFrameType::data);
  ASSERT_TRUE(up) << "the client may upload after the phone's FIN";
  EXPECT_EQ(up->payload, text("still up"));
}

TEST_F(BridgeOpen, ClientHalfCloseSendsFinAndTheDownloadGoesOn) {
  openWithReply();
  ASSERT_TRUE(client.sendAll(text("request")));
  client.shutdownWrite();
  ASSERT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::fin));
  const auto frames = h.conduits[0]->frames();
  EXPECT_EQ(frames.back().type, MuxFrameType::fin);
  EXPECT_EQ(frames[frames.size() - 2].payload, text("request")) << "FIN after the last DATA";
  phone(concat({muxtest::frame(MuxFrameType::data, id, text("response")), muxtest::fin(id)}));
  EXPECT_EQ(client.readToEnd(), text("response"));
}

// The phone's FIN reaches a client that has not read its download; the client then ends its
// side, which closes the stream both ways. It still gets every byte, then the end, and no
// failure is logged.
TEST(Bridge, AClientThatEndsAfterThePhonesFinStillGetsItsWholeDownload) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  // A small receive buffer and a download near the stream's window: more than the sockets
  // hold, so part of it still waits in the proxy when the stream closes.
  TestSocket client = TestSocket::connectTCP(h.port, 10s, 16 * 1024);
  ASSERT_TRUE(client.sendAll(concat({hex("050100"), hex("050100"), dest})));
  auto syn = h.conduits[0]->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  const std::uint32_t id = syn->streamID;
  h.settle();
  h.conduits[0]->feed(muxtest::synAckOk(id));
  h.settle();
  h.advance(50ms);
  ASSERT_EQ(client.readUpTo(2 + 10), concat({hex("0500"), replyOf(0)}));
  Bytes download;
  for (std::size_t i = 0; i < 120; ++i) {
    const Bytes chunk(32 * 1024, static_cast<std::uint8_t>('a' + i % 26));
    download.insert(download.end(), chunk.begin(), chunk.end());
    h.conduits[0]->feed(muxtest::frame(MuxFrameType::data, id, chunk));
  }
  h.conduits[0]->feed(muxtest::fin(id));
  h.settle();
  client.shutdownWrite();
  ASSERT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::fin));
  h.settle();
  EXPECT_EQ(client.readToEnd(), download);
  ASSERT_TRUE(testsupport::waitUntil([&] { return h.forwarder->activeConnections() == 0; }));
  for (const auto& line : h.logLines()) {
    EXPECT_EQ(line.find("fail"), std::string::npos) << line;
  }
}

TEST_F(BridgeOpen, PhoneResetAfterTheReplyEndsTheClient) {
  openWithReply();
  phone(muxtest::rst(id));
  EXPECT_TRUE(client.atEnd());
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::rst), 0u) << "a closed stream is not reset again";
}

std::vector<std::uint32_t> windowUpdates(const FakeConduit& conduit) {
  std::vector<std::uint32_t> out;
  for (const auto& f : conduit.frames()) {
    if (f.type == MuxFrameType::windowUpdate) out.push_back(readBE32(f.payload.data()));
  }
  return out;
}

// Credit follows the client: a client whose writes have not completed holds the phone to
// its window, and completed writes give back exactly their bytes, gathered to the stream's
// 65536-byte step.
TEST(BridgeCredit, FollowsTheClientNotTheArrival) {
  auto clock = std::make_shared<ManualClock>();
  auto queue = SerialQueue::create("test.bridge", SerialQueue::Kind::dedicated, clock);
  auto conduit = FakeConduit::create();
  auto script = std::make_shared<FakeClientIO::Script>();
  auto conn = FakeClientIO::connection(script, queue);
  std::vector<std::uint32_t> credits;
  auto bridge = MuxSOCKS5Bridge::create(
      conn,
      [conduit](const MuxEndpoint& e, const MuxStreamConduit::Configure& configure) {
        return conduit->openStreamConfigured(e, [&](const std::shared_ptr<MuxStream>& s) {
          s->setCreditOnConsume();
          configure(s);
        });
      },
      queue, [](const std::string&) {});
  MuxSOCKS5Bridge::Hooks hooks;
  hooks.returnCredit = [&, conduit](const std::shared_ptr<MuxStream>& s, std::uint32_t n) {
    credits.push_back(n);
    conduit->returnCredit(s, n);
  };
  queue->sync([&] {
    bridge->setHooks(hooks);
    bridge->start();
  });
  script->push(concat({hex("050100"), hex("050100"), dest}));
  auto syn = conduit->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  queue->sync([] {});
  conduit->feed(muxtest::synAckOk(syn->streamID));
  clock->advance(50ms);
  queue->sync([] {});
  ASSERT_EQ(script->takeWritten(), concat({hex("0500"), replyOf(0)}));

  script->holdWrites = true;
  const Bytes chunk(65535, 0x5A);
  for (int i = 0; i < 3; ++i)
    conduit->feed(muxtest::frame(MuxFrameType::data, syn->streamID, chunk));
  queue->sync([] {});
  conduit->settle();
  EXPECT_EQ(script->takeWritten().size(), 3 * chunk.size()) << "all of it went to the client";
  EXPECT_TRUE(credits.empty());
  EXPECT_TRUE(windowUpdates(*conduit).empty()) << "no credit before the client took the bytes";

  script->releaseWrites();
  queue->sync([] {});
  conduit->settle();
  EXPECT_EQ(credits, (std::vector<std::uint32_t>{131070})) << "the last 65535 wait for more";
  EXPECT_EQ(windowUpdates(*conduit), (std::vector<std::uint32_t>{131070}))
      << "the 65536-byte rule holds; the last 65535 wait for more";
  queue->sync([&] { bridge->close(); });
}

struct DeadlineCase {
  const char* name;
  const char* sent;
};

class NegotiationDeadline : public ::testing::TestWithParam<DeadlineCase> {};

TEST_P(NegotiationDeadline, EndsAClientThatNeverFinishes) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  TestSocket client = h.connect();
  ASSERT_TRUE(client.sendAll(hex(GetParam().sent)));
  // The deadline runs from the accept, which the forwarder's queue makes on its own time.
  ASSERT_TRUE(testsupport::waitUntil([&] { return h.forwarder->activeConnections() != 0; }));
  h.settle();
  h.advance(9900ms, 100ms);
  EXPECT_EQ(h.forwarder->activeConnections(), 1);
  h.advance(100ms);
  EXPECT_TRUE(h.waitForLog("[MuxForwarder] fail: SOCKS5 negotiation not finished within 10s"));
  client.readToEnd();
  EXPECT_TRUE(client.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Socks, NegotiationDeadline,
                         ::testing::Values(DeadlineCase{"NothingSent", ""},
                                           DeadlineCase{"GreetingOnly", "050100"},
                                           DeadlineCase{"HalfARequest", "050100 0501"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Half-open clients in a flood: the first deadline line in full, one count line for the rest
// once the window has passed, and a lone one after quiet in full again.
TEST(Bridge, AFloodOfHalfOpenClientsIsOneLineAndACount) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  const std::string line = "[MuxForwarder] fail: SOCKS5 negotiation not finished within 10s";
  const auto halfOpen = [&](std::size_t n) {
    std::vector<TestSocket> clients;
    for (std::size_t i = 0; i < n; ++i) clients.push_back(h.connect());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return h.forwarder->activeConnections() == static_cast<std::int64_t>(n); }));
    h.settle();
    h.advance(10s, 100ms);
    for (auto& c : clients) EXPECT_TRUE(c.readToEnd().empty());
    ASSERT_TRUE(testsupport::waitUntil([&] { return h.forwarder->activeConnections() == 0; }));
  };
  const auto count = [&](const std::string& text) {
    const auto lines = h.logLines();
    return std::count(lines.begin(), lines.end(), text);
  };
  constexpr std::size_t flood = 40;
  halfOpen(flood);
  EXPECT_EQ(count(line), 1);
  h.advance(10s, 100ms);
  EXPECT_EQ(count("[MuxForwarder] fail: SOCKS5 negotiation not finished: 39 more within 10s of "
                  "the first"),
            1);
  halfOpen(1);
  EXPECT_EQ(count(line), 2) << "after quiet, in full";
}

struct IdleCase {
  const char* name;
  bool halfClose;
  std::chrono::seconds staysAt;  // reaper tick at which it is still there
};

class IdleReaper : public BridgeOpen, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleReaper, TearsDownOnlyPastTheLimit) {
  openWithReply();
  if (GetParam().halfClose) {
    client.shutdownWrite();
    ASSERT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::fin));
  }
  h.settle();
  // The bridge was last active when it was created, at the start of the clock; its reply
  // poll took 50 ms, so ticks fall at 15 s steps from there minus that.
  h.advance(GetParam().staysAt - 50ms, 1s);
  h.settle();
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::rst), 0u);
  h.advance(15s, 1s);
  EXPECT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::rst));
  EXPECT_TRUE(client.atEnd() || client.readToEnd().empty());
}

INSTANTIATE_TEST_SUITE_P(Socks, IdleReaper,
                         ::testing::Values(IdleCase{"OpenStream", false, 300s},
                                           IdleCase{"HalfClosed", true, 30s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::sockstest
