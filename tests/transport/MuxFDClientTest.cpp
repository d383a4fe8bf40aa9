/*
 * Runs a MuxFDClient against a scripted phone behind a fake usbmuxd and checks the states it
 * reports, the frames the phone receives and what teardown leaves behind. Results arrive
 * asynchronously, so a test first waits for a count of states or frames, then drains the client
 * before asserting that nothing extra came. State counts include the connecting report, so a ready
 * client has two and its end is the third. Frame indexes start with the stream's SYN at 0, which
 * puts its first data at 1.
 */
#include "app/transport/MuxFDClient.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/transport/TransportFixture.h"

namespace velmora {
namespace {

class MuxFDClientTest : public testing::UsbmuxdTest {
 protected:
  // The fixture's members exist before SetUp runs, so phone_ already has a port to map. A failed
  // ASSERT here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(plugIn(1090, phone_.port(), muxLog_.sink())); }

  // A client of phone 7's port 1090 that reports its states to `states`.
  std::shared_ptr<MuxFDClient> makeClient(StateLog& states) {
    auto client = MuxFDClient::create(MuxChannelType::tcp, 7, 1090, log_.sink(), usbmux_);
    // Installed before the client is handed out, so a later start() cannot report connecting
    // unseen.
    client->setOnStateChange(states.sink());
    return client;
  }
  std::shared_ptr<MuxFDClient> makeClient() { return makeClient(states_); }

  // Starts a client and waits until it and `phone` are connected.
  std::shared_ptr<MuxFDClient> readyClient(testing::ScriptedPhone& phone, StateLog& states) {
    auto client = makeClient(states);
    client->start();
    // Connecting and ready make two, but so do connecting and failed, hence the separate check on
    // the phone's side. These are EXPECTs because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(states.waitCount(2));
    EXPECT_TRUE(phone.waitConnected());
    return client;
  }
  std::shared_ptr<MuxFDClient> readyClient() { return readyClient(phone_, states_); }

  std::shared_ptr<MuxStream> openAnswered(MuxFDClient& client, uint32_t window) {
    return testing::openAnswered(client, phone_, window);
  }

  // Returns once the client has handled every call made so far and reported every change.
  void settle(const std::shared_ptr<MuxFDClient>& client) {
    // Order matters: queue work can produce reports, so the queue is drained first and the reports
    // it produced are waited for second.
    client->queue()->sync([] {});
    client->syncReports();
  }

  testing::ScriptedPhone phone_;
  testing::LogCapture log_;
  // Kept apart from log_ so that exact comparisons of the client's lines are not disturbed by
  // lines written to this sink.
  testing::LogCapture muxLog_;
  StateLog states_;
};

TEST_F(MuxFDClientTest, StartTwiceConnectsOnceAndStartAfterCancelDoesNothing) {
  auto client = makeClient();
  client->start();
  client->start();
  ASSERT_TRUE(states_.waitCount(2));
  // waitCount(2) returns as soon as two reports exist; draining here lets a surplus report from
  // the second start() show up in the exact comparison.
  settle(client);
  EXPECT_EQ(states_.states(), (std::vector<State>{State::connecting(), State::ready()}));
  EXPECT_EQ(fake_.openTunnels(), 1u);
  client->cancel();
  client->start();
  ASSERT_TRUE(states_.waitCount(3));
  settle(client);
  EXPECT_EQ(states_.states().back(), State::cancelled());
  // Connecting, ready and cancelled make three; a start() that took effect after cancel() would
  // add a fourth.
  EXPECT_EQ(states_.states().size(), 3u);
}

TEST_F(MuxFDClientTest, CancelReportsCancelledEveryTime) {
  auto client = makeClient();
  client->cancel();
  client->cancel();
  ASSERT_TRUE(states_.waitCount(2));
  // The client was never started, so no connecting report precedes these two.
  EXPECT_EQ(states_.states(), (std::vector<State>{State::cancelled(), State::cancelled()}));
  EXPECT_EQ(client->openStream(*MuxEndpoint::domain("a.test", 1)), nullptr);
}

TEST_F(MuxFDClientTest, RefusedConnectFailsClosedWithLogLine) {
  // Detached before start(), so the connect is refused; connecting is still reported ahead of the
  // failure.
  fake_.detach(7);
  auto client = makeClient();
  client->start();
  ASSERT_TRUE(states_.waitCount(2));
  EXPECT_EQ(states_.states(),
            (std::vector<State>{State::connecting(), State::failed(AsyncFDError::closed())}));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"usbmuxd Connect to device 7:1090 failed"});
  EXPECT_EQ(client->openStream(*MuxEndpoint::domain("a.test", 1)), nullptr);
}

TEST_F(MuxFDClientTest, PhoneCloseFailsClosedOnceWithoutLaterReports) {
  auto client = readyClient();
  auto stream = openAnswered(*client, 1024);
  bool closed = false;
  stream->setOnClose([&] { closed = true; });
  phone_.close();
  ASSERT_TRUE(states_.waitCount(3));
  // The writer then fails on the shut-down socket; that is not reported.
  client->send(stream, Bytes(10, 1));
  settle(client);
  EXPECT_EQ(states_.states().back(), State::failed(AsyncFDError::closed()));
  // Connecting, ready and failed: the write error after the close must not add a second failure.
  EXPECT_EQ(states_.states().size(), 3u);
  EXPECT_TRUE(log_.contains("reader EOF — channel closed by peer"));
  // The flag is a plain bool, so it is read on the client's queue, ordered after the work that ran
  // there before. sync() also keeps the captured reference valid until the check is done.
  client->queue()->sync([&] { EXPECT_TRUE(closed); });
}

TEST_F(MuxFDClientTest, CancelEndsTasksQuietly) {
  auto client = readyClient();
  client->cancel();
  ASSERT_TRUE(states_.waitCount(3));
  ASSERT_TRUE(waitUntil([&] { return phone_.peerClosed(); }));
  settle(client);
  EXPECT_EQ(states_.states().size(), 3u);
  // The reader and the writer each hold the client's queue until their bodies are gone:
  // once the client alone holds it, neither can log anything more.
  ASSERT_TRUE(waitUntil([&] { return client->queue().use_count() == 1; }))
      << client->queue().use_count();
  for (const auto& line : log_.lines()) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test:
    // npos means the line does not begin with "reader".
    EXPECT_EQ(line.rfind("reader", 0), std::string::npos) << line;
  }
}

TEST_F(MuxFDClientTest, DataReachesThePhoneAndComesBack) {
  auto client = readyClient();
  auto stream = openAnswered(*client, 262144);
  testing::ByteCollector received;
  stream->setOnData(received.sink());
  // Atomic because the completion runs outside the test's thread while waitUntil polls the value.
  std::atomic<int> completions{0};
  client->send(stream, Bytes{'p', 'i', 'n', 'g'}, [&] { ++completions; });
  ASSERT_TRUE(phone_.waitFrames(2));
  EXPECT_EQ(phone_.frames()[1],
            (MuxFrame{MuxFrameType::data, stream->streamID(), {'p', 'i', 'n', 'g'}}));
  EXPECT_TRUE(waitUntil([&] { return completions == 1; }));
  phone_.sendFrame(MuxFrameType::data, stream->streamID(), {'p', 'o', 'n', 'g'});
  EXPECT_TRUE(waitUntil([&] { return received.bytes() == Bytes{'p', 'o', 'n', 'g'}; }));
}

TEST_F(MuxFDClientTest, BytesReadWhileTheQueueIsBusyReachTheStreamWholeAndInOrder) {
  auto client = readyClient();
  auto stream = openAnswered(*client, 262144);
  testing::ByteCollector received;
  stream->setOnData(received.sink());
  // While the queue is held, the reader's reads gather for one later feed.
  std::promise<void> release;
  // share() gives a copyable future, so the block holding it can be copied too. If an ASSERT in
  // the loop below returns early, destroying the promise also makes the future ready, so the queue
  // is not left blocked.
  client->queue()->async([held = release.get_future().share()] { held.wait(); });
  Bytes expected;
  for (int i = 0; i < 200; ++i) {
    // Each chunk has its own length (1000 to 1199) and fill value (0 to 199), so a lost, split or
    // swapped chunk changes the result. Together they make 219,900 bytes.
    const Bytes chunk(1000 + static_cast<size_t>(i), static_cast<uint8_t>(i));
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(phone_.sendFrame(MuxFrameType::data, stream->streamID(), chunk));
  }
  release.set_value();
  // Uses >= so that surplus bytes also end the wait and are then caught by the exact comparison.
  EXPECT_TRUE(waitUntil([&] { return received.size() >= expected.size(); }));
  EXPECT_EQ(received.bytes(), expected);
}

TEST_F(MuxFDClientTest, FinFollowsDataWaitingForWindow) {
  auto client = readyClient();
  auto stream = openAnswered(*client, 10);
  client->send(stream, Bytes(8, 'a'));
  client->send(stream, Bytes(8, 'b'));  // fills the window's last 2 bytes, the rest waits
  // The window of 10 took 8 'a' and 2 'b' bytes, so 6 'b' bytes are still queued and the FIN has
  // to stay behind them.
  client->sendFin(stream);
  // The writer keeps order: once a later stream's SYN arrives, a FIN sent early would be in.
  auto second = client->openStream(*MuxEndpoint::domain("example.test", 80));
  ASSERT_TRUE(second);
  ASSERT_TRUE(phone_.waitFrames(4));
  auto frames = phone_.frames();
  EXPECT_EQ(frames.size(), 4u);  // SYN, first DATA, the part that fits, the second SYN
  EXPECT_EQ(frames[2], (MuxFrame{MuxFrameType::data, stream->streamID(), Bytes(2, 'b')}));
  EXPECT_EQ(frames[3].type, MuxFrameType::syn);
  EXPECT_EQ(frames[3].streamID, second->streamID());
  Bytes credit;
  // 100 bytes of new credit exceed the 6 waiting, so the remainder leaves as one frame and the FIN
  // can follow directly.
  appendBE32(credit, 100);
  phone_.sendFrame(MuxFrameType::windowUpdate, stream->streamID(), credit);
  ASSERT_TRUE(phone_.waitFrames(6));
  frames = phone_.frames();
  EXPECT_EQ(frames[4], (MuxFrame{MuxFrameType::data, stream->streamID(), Bytes(6, 'b')}));
  EXPECT_EQ(frames[5], (MuxFrame{MuxFrameType::fin, stream->streamID(), {}}));

  // With nothing queued the FIN goes at once.
  phone_.sendFrame(MuxFrameType::synAck, second->streamID(), testing::synAckOk(100));
  // Once this stream is open with no data queued, nothing is left that should hold its FIN back.
  ASSERT_TRUE(waitUntil([&] { return second->state() == MuxStreamState::open; }));
  client->sendFin(second);
  ASSERT_TRUE(phone_.waitFrames(7));
  EXPECT_EQ(phone_.frames()[6], (MuxFrame{MuxFrameType::fin, second->streamID(), {}}));
}

TEST_F(MuxFDClientTest, InboundSynIsLoggedAndReset) {
  auto client = readyClient();
  Bytes destination = MuxEndpoint::ipv4({127, 0, 0, 1}, 80).encode();
  appendBE32(destination, 65536);
  ASSERT_TRUE(phone_.sendFrame(MuxFrameType::syn, 2, destination));
  ASSERT_TRUE(phone_.waitFrames(1));
  // No stream was opened in this test, so the reset is the very first frame the phone sees.
  EXPECT_EQ(phone_.frames()[0], (MuxFrame{MuxFrameType::rst, 2, {}}));
  EXPECT_TRUE(log_.waitFor("unexpected inbound SYN streamID=2 (Mac side initiates)"));
  settle(client);
  // Refusing the stream must leave the channel itself usable.
  EXPECT_EQ(states_.states().back(), State::ready());
}

TEST_F(MuxFDClientTest, TeardownClosesStreamsAndRunsWaitingCompletionsOnce) {
  for (const bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "cancel" : "channel error");
    testing::ScriptedPhone phone;
    // Each pass points port 1090 at its own new phone and attaches the device again before the
    // client connects, so frame and state counts start from zero.
    device_.ports[1090] = phone.port();
    fake_.attach(device_);
    StateLog states;
    auto client = readyClient(phone, states);
    // Qualified because the fixture's own openAnswered always uses phone_, not this pass's local
    // phone.
    auto stream = testing::openAnswered(*client, phone, 4);
    ASSERT_TRUE(stream && stream->state() == MuxStreamState::open);
    std::atomic<int> closes{0}, completions{0};
    stream->setOnClose([&] { ++closes; });
    // 4 bytes fit the window; the rest waits, and so does the completion.
    client->send(stream, Bytes(100, 'x'), [&] { ++completions; });
    ASSERT_TRUE(phone.waitFrames(2));
    settle(client);
    // Only 4 of the 100 bytes have gone out; the completion stands for the whole send, so it must
    // not run while 96 are waiting.
    EXPECT_EQ(completions.load(), 0);
    if (byCancel) {
      client->cancel();
    } else {
      phone.send(Bytes{2, 3, 0, 0, 0, 1, 0, 0});  // version 2
    }
    ASSERT_TRUE(states.waitCount(3));
    const State last = states.states().back();
    if (byCancel) {
      EXPECT_EQ(last, State::cancelled());
    } else {
      EXPECT_EQ(last, State::failed(MuxFrameDecodeError::unsupportedVersion(2)));
      EXPECT_TRUE(log_.contains("channel error: " +
                                MuxFrameDecodeError::unsupportedVersion(2).description()));
    }
    // Draining before the counts are read gives a second close or completion the chance to appear,
    // so the checks for 1 mean exactly once.
    settle(client);
    EXPECT_EQ(closes.load(), 1);
    EXPECT_EQ(completions.load(), 1);
    // Data offered after teardown completes at once and sends nothing.
    client->send(stream, Bytes(1, 'y'), [&] { ++completions; });
    settle(client);
    // One completion from the interrupted send and one from the late send; a caller that waits for
    // its completion is released even after teardown.
    EXPECT_EQ(completions.load(), 2);
    EXPECT_EQ(phone.frames().size(), 2u);  // SYN and the part that fitted
  }
}

}  // namespace
}  // namespace velmora
