// The SOCKS5 bridge against real loopback clients, with fake conduits playing the phone and
// a manual clock driving the SYN_ACK wait's deadlines, the negotiation deadline and the reaper.
#include <future>
#include <thread>

#include "app/mux/MuxSOCKS5Bridge.h"
#include "tests/socks/FakeClientIO.h"
#include "tests/socks/ForwarderHarness.h"
#include "tests/support/Wait.h"

namespace velmora::sockstest {
namespace {

SOCKSTEST_CASES_BY_NAME()

const Bytes replyOf(std::uint8_t rep) {
  return {0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
}
const Bytes dest = socksIPv4(10, 0, 0, 1, 80);
const std::string destText = "10.0.0.1:80";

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
  // The whole conversation goes out at once, so greeting and request may reach the bridge in one
  // read and must still be split correctly.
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
    caseName);

TEST(Bridge, ZeroLengthDomainOpensAStreamToAnEmptyName) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  TestSocket client = h.connectRequest(socksDomain("", 443));
  auto syn = h.conduits[0]->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  // 03 is the domain type, the next 00 the name's length and 01BB port 443, so an empty name takes
  // no bytes between length and port.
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
    // The SYN_ACK wait's deadlines are set once the bridge's request handling has finished.
    h.settle();
  }
  void phone(const Bytes& frames) {
    h.conduits[0]->feed(frames);
    h.settle();
  }
  // The reply follows the SYN_ACK itself: the manual clock does not move.
  void openWithReply() {
    const auto before = h.clock->now();
    phone(muxtest::synAckOk(id));
    ASSERT_EQ(client.readUpTo(10), replyOf(0));
    EXPECT_EQ(h.clock->now(), before);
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
  // A function of the id, since the stream's id is known only after SetUp; the captureless lambdas
  // below convert to this pointer type.
  Bytes (*answer)(std::uint32_t id);
  const char* reason;
};

class BridgeRefusal : public BridgeOpen, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BridgeRefusal, RepliesFiveAndLogsWhy) {
  phone(GetParam().answer(id));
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
    caseName);

TEST_F(BridgeOpen, NeverAnsweredPendsAfterOneSecondAndExpiresAfterEleven) {
  h.advance(999ms, 333ms);
  EXPECT_TRUE(h.notifications().empty());
  h.advance(1ms);
  EXPECT_EQ(h.notifications(), (std::vector<std::string>{"open-pending"}));
  h.advance(9999ms, 3333ms);
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::rst), 0u);
  h.advance(1ms);
  EXPECT_EQ(client.readToEnd(), replyOf(6));
  EXPECT_TRUE(h.waitForLog("[MuxForwarder] open FAILED " + destText +
                           ": no SYN_ACK from the phone in 11s after 11.00s"));
  EXPECT_EQ(h.notifications(), (std::vector<std::string>{"open-pending", "open-failed"}));
  EXPECT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::rst)) << "the stream is reset";
}

struct SlowCase {
  const char* name;
  std::chrono::milliseconds answerAfter;
  const char* slowLine;  // "" for none
};

class BridgeSlowOpen : public BridgeOpen, public ::testing::WithParamInterface<SlowCase> {};

// The line gives the wait as measured from the open.
TEST_P(BridgeSlowOpen, LogsOnlyFromTwoSeconds) {
  h.advance(GetParam().answerAfter, 100ms);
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
                         ::testing::Values(SlowCase{"At1_9", 1900ms, ""},
                                           SlowCase{"At2_5", 2500ms, "2.5s"},
                                           SlowCase{"At2_0", 2000ms, "2.0s"},
                                           SlowCase{"At7_3", 7300ms, "7.3s"}),
                         caseName);

// A client that does not wait for the answers: greeting, request and its first bytes in one
// write. The bridge reads each step whole and passes on what follows the request.
TEST(Bridge, AClientThatSendsEverythingAtOnceStillUploadsItsFirstBytes) {
  ForwarderHarness h(1, false);
  ASSERT_TRUE(h.start());
  TestSocket client = h.connect();
  ASSERT_TRUE(client.sendAll(concat({hex("050100"), hex("050100"), dest, text("early bytes")})));
  auto syn = h.conduits[0]->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  h.settle();
  h.conduits[0]->feed(muxtest::synAckOk(syn->streamID));
  EXPECT_EQ(client.readUpTo(12), concat({hex("0500"), replyOf(0)}));
  auto up = h.conduits[0]->waitForFrame(MuxFrameType::data);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->payload, text("early bytes"));
}

TEST_F(BridgeOpen, DataAndFinBeforeTheReplyReachTheClientAfterIt) {
  phone(concat({muxtest::synAckOk(id), muxtest::frame(MuxFrameType::data, id, text("early")),
                muxtest::fin(id)}));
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

// One bridge on a queue of its own, over a scripted client connection and a fake conduit,
// opened to `dest` with the phone's SYN_ACK window `window`. The connection runs on the
// bridge's queue, or on `clientQueue` when one is given.
class ScriptedBridge {
 public:
  explicit ScriptedBridge(std::uint32_t window = 0x40000,
                          std::shared_ptr<SerialQueue> clientQueue = nullptr)
      : conn(FakeClientIO::connection(script, clientQueue ? clientQueue : queue)) {
    bridge = MuxSOCKS5Bridge::create(
        conn,
        [conduit = conduit](const MuxEndpoint& e, const MuxStreamConduit::Configure& configure) {
          return conduit->openStreamConfigured(e, [&](const std::shared_ptr<MuxStream>& s) {
            s->setCreditOnConsume();
            configure(s);
          });
        },
        queue, [](const std::string&) {});
    MuxSOCKS5Bridge::Hooks hooks;
    hooks.returnCredit = [this](const std::shared_ptr<MuxStream>& s, std::uint32_t n) {
      credits.push_back(n);
      conduit->returnCredit(s, n);
    };
    hooks.sendToStream = [this](Bytes chunk, MuxCompletion completion) {
      conduit->send(bridge->stream(), std::move(chunk), std::move(completion));
    };
    hooks.sendFinClosure = [this](const std::shared_ptr<MuxStream>& s) { conduit->sendFin(s); };
    queue->sync([&] {
      bridge->setHooks(hooks);
      bridge->start();
    });
    script->push(concat({hex("050100"), hex("050100"), dest}));
    auto syn = conduit->waitForFrame(MuxFrameType::syn);
    EXPECT_TRUE(syn);
    id = syn ? syn->streamID : 0;
    queue->sync([] {});
    conduit->feed(muxtest::synAckOk(id, window));
    queue->sync([] {});
    conn->queue()->sync([] {});
    EXPECT_EQ(script->takeWritten(), concat({hex("0500"), replyOf(0)}));
  }
  ~ScriptedBridge() {
    queue->sync([&] { bridge->close(); });
  }

  // Runs the bridge's queue and the conduit's until three rounds in a row change nothing
  // the client or the phone can see.
  void settle() {
    std::pair<std::size_t, std::size_t> last{SIZE_MAX, SIZE_MAX};
    for (int unchanged = 0, round = 0; unchanged < 3 && round < 200; ++round) {
      queue->sync([] {});
      conduit->settle();
      std::pair<std::size_t, std::size_t> now{unread(), conduit->frames().size()};
      unchanged = now == last ? unchanged + 1 : 0;
      last = now;
    }
  }
  std::size_t unread() {
    std::lock_guard lock(script->mutex);
    return script->toRead.size();
  }
  Bytes uploaded() const {
    Bytes out;
    for (const auto& f : conduit->frames()) {
      if (f.type == MuxFrameType::data) out.insert(out.end(), f.payload.begin(), f.payload.end());
    }
    return out;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue =
      SerialQueue::create("test.bridge", SerialQueue::Kind::dedicated, clock);
  std::shared_ptr<FakeConduit> conduit = FakeConduit::create();
  std::shared_ptr<FakeClientIO::Script> script = std::make_shared<FakeClientIO::Script>();
  std::shared_ptr<Connection> conn;
  std::shared_ptr<MuxSOCKS5Bridge> bridge;
  std::vector<std::uint32_t> credits;
  std::uint32_t id = 0;
};

// Credit follows the client: a client whose writes have not completed holds the phone to
// its window, and completed writes give back exactly their bytes, gathered to the stream's
// 65536-byte step.
TEST(BridgeCredit, FollowsTheClientNotTheArrival) {
  ScriptedBridge b;
  b.script->holdWrites = true;
  const Bytes chunk(65535, 0x5A);
  for (int i = 0; i < 3; ++i) b.conduit->feed(muxtest::frame(MuxFrameType::data, b.id, chunk));
  b.queue->sync([] {});
  b.conduit->settle();
  EXPECT_EQ(b.script->takeWritten().size(), 3 * chunk.size()) << "all of it went to the client";
  EXPECT_TRUE(b.credits.empty());
  EXPECT_TRUE(windowUpdates(*b.conduit).empty()) << "no credit before the client took the bytes";

  b.script->releaseWrites();
  b.queue->sync([] {});
  b.conduit->settle();
  EXPECT_EQ(b.credits, (std::vector<std::uint32_t>{131070})) << "the last 65535 wait for more";
  EXPECT_EQ(windowUpdates(*b.conduit), (std::vector<std::uint32_t>{131070}))
      << "the 65536-byte rule holds; the last 65535 wait for more";
}

// The client is read ahead of the phone, several chunks at a time, but never by more than
// the window the phone gave: a phone that stops reading holds the bridge to that. Each
// DATA frame carries at most one chunk, however much a read took.
TEST(BridgeUpload, ReadsAheadUpToTheWindowAndNoFurther) {
  constexpr std::uint32_t window = 200000;
  ScriptedBridge b(window);
  Bytes sent(1 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7);
  b.script->push(sent);
  b.settle();
  auto taken = [&] { return sent.size() - b.unread(); };
  EXPECT_EQ(b.uploaded().size(), window) << "the phone got its window";
  EXPECT_GT(taken(), window + MuxSOCKS5Bridge::uploadChunkBytes) << "more than one chunk waits";
  EXPECT_LE(taken(), 2 * window) << "no more than the window waits for the phone";

  b.conduit->feed(muxtest::windowUpdate(b.id, window));
  b.settle();
  EXPECT_EQ(b.uploaded().size(), 2 * window);
  EXPECT_LE(taken(), 3 * window);

  b.conduit->feed(muxtest::windowUpdate(b.id, 0x7FFFFFFF));
  b.settle();
  EXPECT_EQ(b.unread(), 0u);
  EXPECT_EQ(b.uploaded(), sent) << "every byte, in order";
  // A read takes several chunks at once; the phone still gets them as chunks.
  for (const auto& f : b.conduit->frames()) {
    if (f.type != MuxFrameType::data) continue;
    EXPECT_LE(f.payload.size(), MuxSOCKS5Bridge::uploadChunkBytes);
  }
}

// The stream ends right after its last data (the client had half-closed, the phone answers
// and FINs) while that data still waits for the client connection's queue: the client
// still gets all of it, then the end.
TEST(BridgeDownload, DataBeforeTheStreamsEndReachesTheClientFirst) {
  auto clientQueue = SerialQueue::create("test.client", SerialQueue::Kind::dedicated);
  ScriptedBridge b(0x40000, clientQueue);
  b.script->end();
  ASSERT_TRUE(b.conduit->waitForFrame(MuxFrameType::fin));
  std::promise<void> go;
  std::shared_future<void> held = go.get_future().share();
  clientQueue->async([held] { held.wait(); });
  b.conduit->feed(
      concat({muxtest::frame(MuxFrameType::data, b.id, text("response")), muxtest::fin(b.id)}));
  b.queue->sync([] {});  // the bridge has heard of the end
  go.set_value();
  clientQueue->sync([] {});
  b.queue->sync([] {});
  clientQueue->sync([] {});
  EXPECT_EQ(b.script->takeWritten(), text("response"));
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
  // 99 steps of 100 ms reach 9.9 s with the client still there; the next step makes 10 s.
  h.advance(9900ms, 100ms);
  EXPECT_EQ(h.forwarder->activeConnections(), 1);
  h.advance(100ms);
  EXPECT_TRUE(h.waitForLog("[MuxForwarder] fail: SOCKS5 negotiation not finished within 10s"));
  // Reads off the 05 00 that a greeted client has been sent, so that atEnd looks at the close
  // itself.
  client.readToEnd();
  EXPECT_TRUE(client.atEnd());
}

INSTANTIATE_TEST_SUITE_P(Socks, NegotiationDeadline,
                         ::testing::Values(DeadlineCase{"NothingSent", ""},
                                           DeadlineCase{"GreetingOnly", "050100"},
                                           DeadlineCase{"HalfARequest", "050100 0501"}),
                         caseName);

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
  // The bridge was last active when it was created, at the start of the clock, and the
  // reaper's ticks fall at 15 s steps from there.
  h.advance(GetParam().staysAt, 1s);
  h.settle();
  EXPECT_EQ(h.conduits[0]->count(MuxFrameType::rst), 0u);
  h.advance(15s, 1s);
  EXPECT_TRUE(h.conduits[0]->waitForFrame(MuxFrameType::rst));
  EXPECT_TRUE(client.atEnd() || client.readToEnd().empty());
}

INSTANTIATE_TEST_SUITE_P(Socks, IdleReaper,
                         ::testing::Values(IdleCase{"OpenStream", false, 300s},
                                           IdleCase{"HalfClosed", true, 30s}),
                         caseName);

}  // namespace
}  // namespace velmora::sockstest
