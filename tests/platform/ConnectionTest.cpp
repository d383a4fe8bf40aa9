#include <gtest/gtest.h>

#include <sys/socket.h>

#include <csignal>
#include <optional>

#include "platform/Clock.h"
#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/SerialQueue.h"
#include "tests/platform/NetTestSupport.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestNamespaces.h"

using namespace velmora;
using namespace velmora::nettest;
using Kind = NetworkState::Kind;

namespace {

// The connection is returned unstarted, so a test can install its state handler or queue sends
// before start() and miss no report.
std::shared_ptr<Connection> dial(std::uint16_t port) {
  return Connection::create({"127.0.0.1", port});
}

bool waitForKind(Inbox<NetworkState>& states, Kind kind) {
  return states.waitUntil([kind](const auto& s) { return hasKind(s, kind); });
}

}  // namespace

// Each test of this suite runs twice, once on a dedicated queue and once on a pooled one, since
// ordering has to hold on both.
class ConnectionQueueKinds : public ::testing::TestWithParam<SerialQueue::Kind> {};

TEST_P(ConnectionQueueKinds, DialOutGoesPreparingThenReadyAndBothEndsCarryBytes) {
  auto queue = SerialQueue::create("test.net.dial", GetParam());
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  auto states = recordStates(*client);
  client->start(queue);
  ASSERT_TRUE(waitForKind(*states, Kind::ready));
  // Compares the whole history, so a stray waiting state or a repeated report fails the test, not
  // just a missing one.
  EXPECT_EQ(kinds(states->items()), (std::vector<Kind>{Kind::preparing, Kind::ready}));
  ASSERT_TRUE(client->remoteEndpoint());
  EXPECT_EQ(client->remoteEndpoint()->port, server.port);
  EXPECT_EQ(client->remoteEndpoint()->host, "127.0.0.1");

  auto accepted = server.nextConnection();
  ASSERT_TRUE(accepted);
  // The server's remote address has to equal the client's local one, which shows that the accepted
  // socket is the other end of this very connection.
  EXPECT_EQ(accepted->remoteEndpoint(), client->localEndpoint());
  // sendNow() gives back the send's error code, so false here means success.
  EXPECT_FALSE(sendNow(*client, "ping"));
  EXPECT_EQ(receiveNow(*accepted, 4, 4).content, "ping");
  EXPECT_FALSE(sendNow(*accepted, "pong"));
  EXPECT_EQ(receiveNow(*client, 4, 4).content, "pong");
}

TEST_P(ConnectionQueueKinds, BulkSendsArriveWholeAndInOrderThroughAFullSocketBuffer) {
  auto queue = SerialQueue::create("test.net.bulk", GetParam());
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  client->start(queue);
  auto peer = server.nextConnection();
  ASSERT_TRUE(peer);
  // Far more than the socket buffers hold, all queued at once.
  constexpr std::size_t chunkCount = 64, chunkBytes = 128 * 1024;
  auto sent = std::make_shared<Inbox<std::error_code>>();
  // 64 chunks of 128 KiB make 8 MiB. Each byte is (c * 7 + i) % 251, so chunk 1 starts at 7
  // although chunk 0 ends at 49. As 251 is prime, the 64 chunks all start with different values,
  // and a lost, repeated or swapped chunk shows up.
  for (std::size_t c = 0; c < chunkCount; ++c) {
    Connection::Bytes chunk(chunkBytes);
    for (std::size_t i = 0; i < chunkBytes; ++i)
      chunk[i] = static_cast<std::uint8_t>((c * 7 + i) % 251);
    // The last chunk closes the write side, which is what ends the reading loop below.
    if (c + 1 == chunkCount) {
      client->sendFinal(std::move(chunk), [sent](std::error_code e) { sent->push(e); });
    } else {
      client->send(std::move(chunk), [sent](std::error_code e) { sent->push(e); });
    }
  }
  std::size_t offset = 0;
  bool intact = true;
  for (;;) {
    const auto got = receiveNow(*peer, 1, 65536);
    // Leaving on an error matters here: isComplete might not come after one, and the loop has no
    // other way out.
    ASSERT_FALSE(got.error) << got.error.message();
    for (const char ch : got.content) {
      // Finds the chunk and position again from the running offset, however the stream was cut
      // into reads: offset 131075 is chunk 1, index 3, and expects the value 10.
      const std::size_t c = offset / chunkBytes, i = offset % chunkBytes;
      intact =
          intact && static_cast<std::uint8_t>(ch) == static_cast<std::uint8_t>((c * 7 + i) % 251);
      ++offset;
    }
    // Checked after the bytes are counted, because the final bytes and the end flag can arrive in
    // one receive.
    if (got.isComplete) break;
  }
  EXPECT_EQ(offset, chunkCount * chunkBytes);
  EXPECT_TRUE(intact);
  // The peer may have read everything before the last completion has been delivered, so the count
  // is awaited before the errors are read.
  ASSERT_TRUE(sent->waitForCount(chunkCount));
  for (const auto& e : sent->items()) EXPECT_FALSE(e);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionQueueKinds,
                         ::testing::Values(SerialQueue::Kind::dedicated, SerialQueue::Kind::pooled),
                         [](const auto& info) {
                           return info.param == SerialQueue::Kind::dedicated ? "dedicated"
                                                                             : "pooled";
                         });

TEST(ConnectionTcp, HandlersRunOnTheStartQueueNeverInsideTheCall) {
  auto queue = SerialQueue::create("test.net.queue");
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  auto onQueue = std::make_shared<Inbox<bool>>();
  // Records for each report whether it ran on the queue; the results are checked at the end of the
  // test.
  client->setStateHandler(
      [onQueue, queue](const NetworkState&) { onQueue->push(queue->isCurrent()); });
  client->start(queue);
  // Two reports are expected by now, preparing and ready.
  ASSERT_TRUE(onQueue->waitForCount(2));
  // A send made on the queue completes later, not inside send().
  auto inside = std::make_shared<bool>(false);
  auto done = std::make_shared<Inbox<bool>>();
  // The block occupies the queue, and the flag is true just around send(). A completion called
  // from within send() would see it set and push false; one queued for later finds it cleared.
  queue->sync([&] {
    *inside = true;
    client->send(bytes("x"), [inside, done, queue](std::error_code) {
      done->push(!*inside && queue->isCurrent());
    });
    *inside = false;
  });
  ASSERT_TRUE(done->waitForCount(1));
  EXPECT_TRUE(done->items()[0]);
  for (bool b : onQueue->items()) EXPECT_TRUE(b);
}

TEST(ConnectionTcp, RefusedDialWaitsAndRetriesEverySecondUntilAListenerAppears) {
  // The listener takes the refused port by number: a network of the test's own
  // keeps every other program off it meanwhile.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  // This clock moves when the test advances it, so the retry delay is measured exactly and without
  // real waiting.
  auto clock = std::make_shared<ManualClock>();
  auto queue = SerialQueue::create("test.net.retry", SerialQueue::Kind::dedicated, clock);
  const auto port = unusedPort(queue);
  auto client = dial(port);
  auto states = recordStates(*client);
  client->start(queue);
  ASSERT_TRUE(waitForKind(*states, Kind::waiting));
  const auto first = states->items();
  ASSERT_EQ(kinds(first), (std::vector<Kind>{Kind::preparing, Kind::waiting}));
  EXPECT_EQ(first[1].error, std::errc::connection_refused) << first[1].toString();

  // A listener appears; the next attempt comes a second after the first one.
  auto server = LoopbackServer::start(queue, NetworkParameters::tcp(), port);
  // The retry goes to the port that was refused, so a server on another port would make the rest
  // meaningless.
  ASSERT_EQ(server.port, port);
  // One millisecond short of the retry. The empty sync() then waits for work already queued, so an
  // attempt made too early would show in the two checks that follow.
  clock->advance(std::chrono::milliseconds(999));
  queue->sync([] {});
  EXPECT_EQ(server.accepted->size(), 0u);
  EXPECT_EQ(client->state().kind, Kind::waiting);
  // Completes the 1000 ms, and the attempt now finds the listener.
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(waitForKind(*states, Kind::ready));
  // The retry goes from waiting straight to ready, with no second preparing.
  EXPECT_EQ(kinds(states->items()),
            (std::vector<Kind>{Kind::preparing, Kind::waiting, Kind::ready}));
  ASSERT_TRUE(server.nextConnection());
}

TEST(ConnectionTcp, DialsANameThroughTheResolver) {
  auto queue = SerialQueue::create("test.net.name");
  auto server = LoopbackServer::start(queue);
  NetworkParameters p;
  // "localhost" can also resolve to ::1, where this server is not expected, so the lookup is held
  // to IPv4.
  p.ipVersion = IPVersion::v4;
  auto client = Connection::create({"localhost", server.port}, p);
  auto states = recordStates(*client);
  client->start(queue);
  ASSERT_TRUE(waitForKind(*states, Kind::ready)) << states->items().back().toString();
  // The endpoint reports the address that was reached, not the name that was dialled.
  EXPECT_EQ(client->remoteEndpoint()->host, "127.0.0.1");
}

// Exact receives: each receive completes with at least `minimum` and at most
// `maximum` bytes, or with what is left at the end of the peer's data.
struct ReceiveCase {
  const char* name;
  std::vector<std::string> chunks;  // sent one after the other
  bool closeAfter;
  // Pairs of minimum and maximum, issued in this order.
  std::vector<std::pair<std::size_t, std::size_t>> receives;
  // One result per receive, in the same order.
  std::vector<Received> expected;
};

class ExactReceive : public ::testing::TestWithParam<ReceiveCase> {};

// Queues all receives before the peer sends anything, so they have to be served in order as bytes
// arrive, and bytes beyond one receive's maximum have to be kept for the next.
TEST_P(ExactReceive, DeliversExactlyAndFlagsTheEndOfData) {
  const auto& c = GetParam();
  auto queue = SerialQueue::create("test.net.exact");
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  client->start(queue);
  auto peer = server.nextConnection();
  ASSERT_TRUE(peer);

  auto results = std::make_shared<Inbox<Received>>();
  for (const auto& [minimum, maximum] : c.receives) {
    client->receive(minimum, maximum,
                    [results](Connection::Bytes d, bool complete, std::error_code e) {
                      results->push({text(d), complete, e});
                    });
  }
  for (const auto& chunk : c.chunks) {
    ASSERT_FALSE(sendNow(*peer, chunk));
  }
  if (c.closeAfter) {
    // An empty final send closes the peer's write side without adding any bytes.
    ASSERT_FALSE(sendNow(*peer, "", true));
  }
  ASSERT_TRUE(results->waitForCount(c.expected.size()));
  const auto got = results->items();
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(got[i].content, c.expected[i].content) << "receive " << i;
    EXPECT_EQ(got[i].isComplete, c.expected[i].isComplete) << "receive " << i;
    EXPECT_FALSE(got[i].error) << got[i].error.message();
  }
}

// In ExactAcrossChunks, "ab", "cd" and "ef" meet two receives of exactly 3: the first takes "abc"
// and leaves "d" to begin "def". In ShortAtEnd the second receive wants 4 bytes but 2 are left, so
// it waits for the end and completes with "ef" and the flag. In AfterTheEnd the "x" already meets
// its minimum and comes without the flag, while the later receives return empty with it. In
// MaximumCapsOneRead "ef" is enough for a minimum of 1, so that receive does not wait for 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExactReceive,
    ::testing::Values(
        ReceiveCase{"ExactAcrossChunks",
                    {"ab", "cd", "ef"},
                    false,
                    {{3, 3}, {3, 3}},
                    {{"abc", false, {}}, {"def", false, {}}}},
        ReceiveCase{"ShortAtEnd",
                    {"abcdef"},
                    true,
                    {{4, 4}, {4, 4}},
                    {{"abcd", false, {}}, {"ef", true, {}}}},
        ReceiveCase{"NothingBeforeEnd", {}, true, {{2, 2}}, {{"", true, {}}}},
        ReceiveCase{"AfterTheEnd",
                    {"x"},
                    true,
                    {{1, 1}, {1, 1}, {1, 1}},
                    {{"x", false, {}}, {"", true, {}}, {"", true, {}}}},
        ReceiveCase{"MaximumCapsOneRead",
                    {"abcdef"},
                    false,
                    {{1, 4}, {1, 4}},
                    {{"abcd", false, {}}, {"ef", false, {}}}},
        ReceiveCase{"MinimumWaitsForMore", {"a", "b"}, false, {{2, 10}}, {{"ab", false, {}}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionTcp, FinalMessageClosesTheWriteSideAfterQueuedSendsAndKeepsReading) {
  auto queue = SerialQueue::create("test.net.final");
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  // Queued before start: they go out in order once the connection is ready.
  auto sent = std::make_shared<Inbox<std::error_code>>();
  auto done = [sent](std::error_code e) { sent->push(e); };
  client->send(bytes("one,"), done);
  client->send(bytes("two,"), done);
  client->sendFinal(bytes("three"), done);
  client->start(queue);
  auto peer = server.nextConnection();
  ASSERT_TRUE(peer);
  // The three messages make 13 bytes. Asking for at least 100 means the receive can complete only
  // at the end of the data, so it proves both the order and the closed write side.
  const auto all = receiveNow(*peer, 100, 100);
  EXPECT_EQ(all.content, "one,two,three");
  EXPECT_TRUE(all.isComplete);
  ASSERT_TRUE(sent->waitForCount(3));
  for (const auto& e : sent->items()) EXPECT_FALSE(e) << e.message();
  // A send after the final message is refused; the read side still works.
  EXPECT_EQ(sendNow(*client, "late"), std::errc::broken_pipe);
  EXPECT_FALSE(sendNow(*peer, "answer"));
  EXPECT_EQ(receiveNow(*client, 6, 6).content, "answer");
  // Closing the write side is not a change of state: the connection stays ready.
  EXPECT_EQ(client->state().kind, Kind::ready);
}

// Cancel in each state it can find a dial-out in: cancelled is reported once and last,
// the handler's captures are let go, a receive asked in that state ends, later sends and
// receives are refused, no retry follows, and a peer, where there is one, sees the end.
struct CancelCase {
  const char* name;
  Kind state;
  std::error_condition stateError;  // what that state reports
  std::error_condition pendingEnd;  // how a receive asked in that state ends
};

void PrintTo(const CancelCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectionCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(ConnectionCancel, ReportsCancelledOnceAndEndsPendingWork) {
  const auto& c = GetParam();
  auto clock = std::make_shared<ManualClock>();
  auto queue = SerialQueue::create("test.net.cancel", SerialQueue::Kind::dedicated, clock);
  std::optional<LoopbackServer> server;
  std::optional<testsupport::RefusingPort> refusing;
  std::shared_ptr<Connection> client;
  // Each state its own way: a listener, a port that refuses, an address this host lacks.
  if (c.state == Kind::ready) {
    server = LoopbackServer::start(queue);
    client = dial(server->port);
  } else if (c.state == Kind::waiting) {
    refusing = testsupport::refusingPort();
    client = dial(refusing->port);
  } else {
    NetworkParameters p;
    // Binding to an address this host does not have fails locally: no retry.
    p.requiredLocalEndpoint = NetworkEndpoint{"192.0.2.77", 0};
    client = Connection::create({"127.0.0.1", 9}, p);
  }
  auto states = std::make_shared<Inbox<NetworkState>>();
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  client->setStateHandler([states, token](const NetworkState& s) { states->push(s); });
  token.reset();
  client->start(queue);
  ASSERT_TRUE(waitForKind(*states, c.state));
  EXPECT_EQ(states->items().back().error, c.stateError) << states->items().back().toString();

  auto pending = std::make_shared<Inbox<Received>>();
  client->receive(1, 10, [pending](Connection::Bytes d, bool complete, std::error_code e) {
    pending->push({text(d), complete, e});
  });
  client->cancel();
  client->cancel();
  ASSERT_TRUE(pending->waitForCount(1));
  EXPECT_EQ(pending->items()[0].error, c.pendingEnd);
  EXPECT_EQ(sendNow(*client, "x"), std::errc::operation_canceled);
  EXPECT_EQ(receiveNow(*client, 1, 1).error, std::errc::operation_canceled);
  client->cancel();
  clock->advance(std::chrono::seconds(5));
  queue->sync([] {});
  EXPECT_EQ(kinds(states->items()), (std::vector<Kind>{Kind::preparing, c.state, Kind::cancelled}));
  EXPECT_TRUE(watch.expired());
  if (server) {
    auto peer = server->nextConnection();
    ASSERT_TRUE(peer);
    EXPECT_TRUE(receiveNow(*peer, 1, 1).isComplete);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, ConnectionCancel,
    ::testing::Values(
        CancelCase{"Waiting", Kind::waiting, make_error_condition(std::errc::connection_refused),
                   make_error_condition(std::errc::operation_canceled)},
        CancelCase{"Ready", Kind::ready, {}, make_error_condition(std::errc::operation_canceled)},
        // A failed connection answers a receive with its failure before any cancel.
        CancelCase{"Failed", Kind::failed, make_error_condition(std::errc::address_not_available),
                   make_error_condition(std::errc::address_not_available)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConnectionTcp, ReplySentJustBeforeCancelStillReachesThePeer) {
  auto queue = SerialQueue::create("test.net.reply-cancel");
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  client->start(queue);
  auto peer = server.nextConnection();
  ASSERT_TRUE(peer);
  // Both calls are made in one block on the queue, so no completion can run on it between them:
  // the cancel arrives while the reply may still be unfinished.
  queue->sync([&] {
    peer->send({0x05, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
    peer->cancel();
  });
  const auto reply = receiveNow(*client, 10, 10);
  EXPECT_EQ(reply.content.size(), 10u);
  EXPECT_EQ(reply.content[1], '\x05');
  // After the ten bytes the client sees an orderly end of data.
  EXPECT_TRUE(receiveNow(*client, 1, 1).isComplete);
}

TEST(ConnectionTcp, SendToAVanishedPeerFailsWithoutSigpipe) {
  // With the default disposition a SIGPIPE would end this test process.
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  auto queue = SerialQueue::create("test.net.epipe");
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  auto states = recordStates(*client);
  client->start(queue);
  auto peer = server.nextConnection();
  ASSERT_TRUE(peer);
  peer->cancel();
  // Reading the end of data first makes sure the peer's socket has been closed before the sends
  // begin.
  ASSERT_TRUE(receiveNow(*client, 1, 1).isComplete);

  std::error_code error;
  // The first sends may succeed, since the kernel accepts bytes until the other side's reset has
  // come back. The loop repeats until an error shows, at most 100 times 4096 bytes.
  for (int i = 0; i < 100 && !error; ++i) error = sendNow(*client, std::string(4096, 'x'));
  // Which of the two errors appears depends on when the reset arrives relative to the write.
  EXPECT_TRUE(error == std::errc::broken_pipe || error == std::errc::connection_reset)
      << error.message();
  ASSERT_TRUE(waitForKind(*states, Kind::failed));
  // The failed state has to carry the same error as the send that hit it.
  EXPECT_EQ(states->items().back().error, error);
  std::signal(SIGPIPE, previous);
}

TEST(ConnectionTcp, DroppingAnUncancelledConnectionClosesItsSocket) {
  auto queue = SerialQueue::create("test.net.drop");
  auto server = LoopbackServer::start(queue);
  auto client = dial(server.port);
  auto states = recordStates(*client);
  client->start(queue);
  ASSERT_TRUE(waitForKind(*states, Kind::ready));
  // Leaves a receive pending, which must not keep the connection alive once its owner lets go.
  client->receive(1, 1, [](Connection::Bytes, bool, std::error_code) {});
  // Drops the test's reference without a cancel; the peer then has to see the end of the data,
  // which shows that the socket was closed.
  client.reset();
  auto peer = server.nextConnection();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(receiveNow(*peer, 1, 1).isComplete);
}

TEST(ConnectionTcpNamespaces, NoRouteReportsWaitingWithTheError) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  auto queue = SerialQueue::create("test.net.noroute");
  // The namespace has only lo: no route to a documentation address.
  auto client = Connection::create({"192.0.2.1", 80});
  auto states = recordStates(*client);
  client->start(queue);
  // A missing route counts as a condition that may pass, so the state is waiting, unlike the
  // failed state after a local bind error.
  ASSERT_TRUE(waitForKind(*states, Kind::waiting));
  EXPECT_EQ(states->items().back().error, std::errc::network_unreachable)
      << states->items().back().toString();
  client->cancel();
  ASSERT_TRUE(waitForKind(*states, Kind::cancelled));
}
