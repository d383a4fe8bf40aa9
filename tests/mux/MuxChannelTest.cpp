/*
 * Drives a MuxChannel from outside: wire bytes go in through feed(), and the frames it writes are
 * read back from the harness sink. ChannelFixture adds records of accepted streams, channel errors
 * and one ordered event log, so tests can check the order of closes, completions and window
 * callbacks as well as their number. A typical test opens a stream, feeds the SYN_ACK that grants
 * a send window, empties the sink with take(), then acts and compares. Tests that need another
 * channel type or a replay from stream 1 build their own channel.
 */
#include <gtest/gtest.h>

#include "MuxTestSupport.h"

using namespace velmora;
using namespace muxtest;

namespace {

// gtest builds a new fixture for each TEST_F, so the three vectors start out empty; a test that
// loops over cases has to clear them itself.
struct ChannelFixture : ::testing::Test, ChannelHarness {
  std::vector<std::shared_ptr<MuxStream>> accepted;
  std::vector<MuxFrameDecodeError> errors;
  std::vector<std::string> events;  // callbacks and sends, in order

  void SetUp() override {
    channel->setOnAccept([this](const std::shared_ptr<MuxStream>& s) { accepted.push_back(s); });
    channel->setOnChannelError([this](const MuxFrameDecodeError& e) {
      errors.push_back(e);
      events.push_back("error");
    });
  }
  void watch(const std::shared_ptr<MuxStream>& s, const std::string& tag) {
    s->setOnClose([this, tag] { events.push_back("close " + tag); });
    s->setOnSendWindowAvailable([this, tag] { events.push_back("window " + tag); });
  }
  // The entry is logged when the completion is run, not when send() is called, which lets tests
  // order completions against closes and writes.
  MuxCompletion note(const std::string& what) {
    return [this, what] { events.push_back(what); };
  }
};

TEST_F(ChannelFixture, OpenSendsSynAndNumbersStreamsOddFromOne) {
  auto a = channel->openStream(v4(1, 2, 3, 4, 443));
  auto b = channel->openStream(*MuxEndpoint::domain("example.org", 80));
  auto c = channel->openStream(v4(1, 2, 3, 4, 443));
  EXPECT_EQ(a->streamID(), 1u);
  EXPECT_EQ(b->streamID(), 3u);
  EXPECT_EQ(c->streamID(), 5u);
  EXPECT_EQ(channel->nextLocalStreamID(), 7u);
  ASSERT_EQ(sink.frames.size(), 3u);
  // Version 1, type 1 (SYN), stream ID 1 in four bytes, then payload length 0x000C = 12. The
  // payload is an 8-byte endpoint block ending in port 0x01BB = 443, followed by the 4-byte
  // receive window 0x00400000.
  EXPECT_EQ(sink.frames[0].encode(),
            hex("01 01 00 00 00 01 00 0C 00 01 01 02 03 04 01 BB 00 40 00 00"));
  EXPECT_EQ(sink.frames[1].payload,
            concat({MuxEndpoint::domain("example.org", 80)->encode(), be32(0x400000)}));
  for (const auto& s : {a, b, c}) {
    EXPECT_EQ(s->state(), S::opening);
    EXPECT_EQ(s->flowControl(), (MuxFlowControl{262144, 0}));
    EXPECT_EQ(s->receiveWindow(), 0x400000u);
    EXPECT_EQ(channel->stream(s->streamID()), s);
  }
}

TEST(ChannelUdp, SynCarriesNoWindow) {
  ChannelHarness h(MuxChannelType::udp, 0);
  h.channel->openStream(v4(192, 0, 2, 1, 53));
  ASSERT_EQ(h.sink.frames.size(), 1u);
  EXPECT_EQ(h.sink.frames[0].payload, hex("00 01 C0 00 02 01 00 35"));
}

TEST(ChannelDeathTest, TcpChannelWithoutWindowIsRefused) {
  EXPECT_DEATH(MuxChannel::create(MuxChannelType::tcp, 0), "receive window");
}

// ---- inbound SYN ----

TEST_F(ChannelFixture, InboundSyn) {
  struct Case {
    const char* name;
    Bytes payload;
    bool accepted;
    std::uint32_t sendWindow;
  };
  const Bytes block = v4(8, 8, 8, 8, 53).encode();
  // A window that is left out and a window of 0 both fall back to 262144, so an accepted stream
  // starts out able to send. Address type 2 and a block cut to 4 of its 8 bytes are refused with
  // RST.
  const Case cases[] = {
      {"windowGiven", concat({block, be32(1000)}), true, 1000},
      {"windowMissing", block, true, 262144},
      {"windowZero", concat({block, be32(0)}), true, 262144},
      {"atypTwo", hex("00 02 00 00 00 00 00 00"), false, 0},
      {"truncatedBlock", hex("00 01 08 08"), false, 0},
  };
  // Even IDs, moving on by 2 per case, stay clear of the channel's own odd ones and of streams
  // that earlier cases left open.
  std::uint32_t id = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accepted.clear();
    sink.take();
    channel->feed(frame(T::syn, id, c.payload));
    if (c.accepted) {
      ASSERT_EQ(accepted.size(), 1u);
      EXPECT_EQ(accepted[0]->streamID(), id);
      EXPECT_EQ(accepted[0]->state(), S::open);
      EXPECT_EQ(accepted[0]->destination(), v4(8, 8, 8, 8, 53));
      EXPECT_EQ(accepted[0]->flowControl()->sendWindow, c.sendWindow);
      EXPECT_EQ(accepted[0]->receiveWindow(), 0x400000u);
      EXPECT_TRUE(sink.frames.empty()) << "no SYN_ACK is sent";
      EXPECT_EQ(channel->stream(id), accepted[0]);
    } else {
      EXPECT_TRUE(accepted.empty());
      EXPECT_EQ(sink.types(), std::vector<T>{T::rst});
      EXPECT_EQ(sink.frames[0].streamID, id);
      EXPECT_EQ(channel->stream(id), nullptr);
    }
    id += 2;
  }
}

TEST_F(ChannelFixture, InboundSynForIdInUseOnlyResets) {
  auto mine = openAndAck();
  watch(mine, "mine");
  // The RST names the ID of a live stream, yet on this side that stream must go on untouched:
  // still registered, still open, no close callback.
  channel->feed(syn(mine->streamID(), v4(9, 9, 9, 9, 9), 100));
  EXPECT_TRUE(accepted.empty());
  ASSERT_EQ(sink.types(), std::vector<T>{T::rst});
  EXPECT_EQ(sink.frames[0].streamID, mine->streamID());
  EXPECT_EQ(channel->stream(mine->streamID()), mine);
  EXPECT_EQ(mine->state(), S::open);
  EXPECT_TRUE(events.empty());
}

// ---- frames for IDs the channel does not hold ----

TEST_F(ChannelFixture, UnknownIdsAreAnsweredWithRstExceptRst) {
  struct Case {
    const char* name;
    Bytes frame;
    bool answered;
  };
  // ID 41 was never opened here. The first four types earn an empty RST; answering RST with RST
  // would let two ends that both lack the stream reset each other without end.
  const Case cases[] = {
      {"data", data(41, 3), true},
      {"synAck", synAckOk(41), true},
      {"windowUpdate", windowUpdate(41, 1), true},
      {"fin", fin(41), true},
      {"rst", rst(41), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.take();
    channel->feed(c.frame);
    if (c.answered) {
      ASSERT_EQ(sink.types(), std::vector<T>{T::rst});
      EXPECT_EQ(sink.frames[0].streamID, 41u);
      EXPECT_TRUE(sink.frames[0].payload.empty());
    } else {
      EXPECT_TRUE(sink.frames.empty());
    }
    EXPECT_EQ(channel->streamCount(), 0u);
  }
}

// ---- feeding ----

// The same bytes split at every offset, and fed one byte at a time, have the same effect.
TEST_F(ChannelFixture, FramesSplitAcrossFeedsAreHandledInOrder) {
  const Bytes wire = concat({synAckOk(1, 5000), data(1, 300, 0x01), data(1, 2, 0x02), fin(1)});
  // Each replay needs a new harness, because the wire bytes name stream 1 and only the first
  // stream opened gets that ID. Cuts are ascending offsets into the wire, not lengths: {5, 9}
  // feeds bytes 0-4, 5-8 and then the rest.
  auto runWith = [&](const std::vector<std::size_t>& cuts) {
    ChannelHarness h;
    auto& ch = h.channel;
    auto s = ch->openStream(v4(1, 1, 1, 1, 1));
    std::vector<std::string> seen;
    s->setOnData(
        [&](Bytes b) { seen.push_back(std::to_string(b.size()) + "x" + std::to_string(b[0])); });
    s->setOnPeerFin([&] { seen.push_back("fin"); });
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      ch->feed(ByteView(wire).subspan(from, cut - from));
      from = cut;
    }
    ch->feed(ByteView(wire).subspan(from));
    EXPECT_EQ(ch->bufferedInboundBytes(), 0u);
    EXPECT_EQ(s->state(), S::halfClosedRemote);
    EXPECT_EQ(s->flowControl()->sendWindow, 5000u);
    return seen;
  };
  const std::vector<std::string> expected = {"300x1", "2x2", "fin"};
  EXPECT_EQ(runWith({}), expected);
  // Both ends of the range are included, so at 0 and at wire.size() one of the two feeds is empty
  // and must change nothing.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    EXPECT_EQ(runWith({cut}), expected) << "split at " << cut;
  }
  std::vector<std::size_t> everyByte;
  for (std::size_t i = 1; i < wire.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(runWith(everyByte), expected);
}

// A payload completed across feeds is handed on whole and in byte order, wherever it is
// cut, also when the next frame follows in the same feed.
TEST_F(ChannelFixture, SplitPayloadArrivesByteExact) {
  Bytes first(1000), second(77);
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(255 - i);
  const Bytes wire = concat({synAckOk(1, 5000), frame(MuxFrameType::data, 1, first),
                             frame(MuxFrameType::data, 1, second), windowUpdate(1, 10)});
  // The SYN_ACK takes 13 bytes (8 header, 5 payload), so the first DATA header spans 13 to 20 and
  // its payload 21 to 1020. The cuts fall inside that header, at its end (21), one byte before the
  // payload ends (1020), on the frame boundary (1021) and at the end of the next header (1029).
  const std::vector<std::size_t> cuts = {14, 15, 16, 20, 21, 22, 500, 1020, 1021, 1029, 1030};
  for (std::size_t cut : cuts) {
    for (std::size_t second_cut : {cut + 1, cut + 9, wire.size()}) {
      if (second_cut > wire.size()) continue;
      ChannelHarness h;
      auto& ch = h.channel;
      auto s = ch->openStream(v4(1, 1, 1, 1, 1));
      std::vector<Bytes> seen;
      s->setOnData([&](Bytes b) { seen.push_back(std::move(b)); });
      ch->feed(ByteView(wire).subspan(0, cut));
      ch->feed(ByteView(wire).subspan(cut, second_cut - cut));
      ch->feed(ByteView(wire).subspan(second_cut));
      EXPECT_EQ(seen, (std::vector<Bytes>{first, second})) << "cuts " << cut << ", " << second_cut;
      EXPECT_EQ(s->flowControl()->sendWindow, 5010u) << "cuts " << cut << ", " << second_cut;
      EXPECT_EQ(ch->bufferedInboundBytes(), 0u);
    }
  }
}

TEST_F(ChannelFixture, PartialFrameStaysBufferedUntilComplete) {
  auto s = openAndAck();
  std::size_t got = 0;
  s->setOnData([&](Bytes b) { got += b.size(); });
  const Bytes f = data(s->streamID(), 1000);
  // Seven bytes are one short of a header. The next 500 complete it and bring 499 of the 1000
  // payload bytes, which are held rather than delivered in part; the last 501 release the whole
  // payload.
  channel->feed(ByteView(f).first(7));
  EXPECT_EQ(channel->bufferedInboundBytes(), 7u);
  channel->feed(ByteView(f).subspan(7, 500));
  EXPECT_EQ(got, 0u);
  channel->feed(ByteView(f).subspan(507));
  EXPECT_EQ(got, 1000u);
  EXPECT_EQ(channel->bufferedInboundBytes(), 0u);
}

TEST_F(ChannelFixture, DecodeErrorAfterValidFramesInOneFeed) {
  struct Case {
    const char* name;
    Bytes bad;
    MuxFrameDecodeError error;
  };
  const Case cases[] = {
      {"version2", hex("02 03 00 00 00 01 00 10"), MuxFrameDecodeError::unsupportedVersion(2)},
      {"type7", hex("01 07 00 00 00 01 00 00 AA"), MuxFrameDecodeError::unknownType(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp() has to follow renew() so that the accept and error callbacks sit on the channel this
    // case uses.
    renew();
    SetUp();
    events.clear();
    errors.clear();
    auto a = channel->openStream(v4(1, 1, 1, 1, 1));
    auto b = channel->openStream(v4(2, 2, 2, 2, 2));
    watch(a, "a");
    watch(b, "b");
    std::vector<std::size_t> delivered;
    a->setOnData([&](Bytes bytes) { delivered.push_back(bytes.size()); });
    const Bytes ack = synAckOk(a->streamID());
    channel->feed(ByteView(ack).first(3));
    // The feed starts with the rest of a SYN_ACK whose first 3 bytes are already buffered, so the
    // error is met after a frame joined from two feeds and a whole one. The DATA behind it must be
    // dropped: only the 10-byte payload is delivered.
    channel->feed(concat({Bytes(ack.begin() + 3, ack.end()), data(a->streamID(), 10), c.bad,
                          data(a->streamID(), 20)}));
    EXPECT_EQ(a->state(), S::open) << "frames before the error take effect";
    EXPECT_EQ(delivered, std::vector<std::size_t>{10});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], c.error);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events.back(), "error") << "streams close before the error is reported";
    EXPECT_EQ(channel->streamCount(), 0u);
    EXPECT_EQ(channel->bufferedInboundBytes(), 0u);
    EXPECT_EQ(b->state(), S::opening) << "closing all streams keeps their state";
  }
}

// The version and type are checked as soon as a split header is whole.
TEST_F(ChannelFixture, DecodeErrorInTheHeaderOfASplitFrame) {
  auto a = openAndAck();
  watch(a, "a");
  std::size_t got = 0;
  a->setOnData([&](Bytes b) { got += b.size(); });
  channel->feed(hex("01 03 00 00"));
  channel->feed(hex("00 01 00 01 AA"));
  EXPECT_EQ(got, 1u);
  // Byte 09 is already a wrong version, but with 3 of the 8 header bytes in hand no error is
  // raised yet. The next 5 bytes complete the header and bring it out.
  channel->feed(hex("09 01 00"));
  EXPECT_TRUE(errors.empty());
  channel->feed(hex("00 00 00 00 00"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], MuxFrameDecodeError::unsupportedVersion(9));
  EXPECT_EQ(events, (std::vector<std::string>{"close a", "error"}));
  EXPECT_EQ(channel->bufferedInboundBytes(), 0u);
}

// ---- sending ----

TEST_F(ChannelFixture, RefusedSendsCompleteAtOnce) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool acked;
  };
  // The tooLarge case gets a window of 0xFFFFFFFF so that the window cannot be what stops it:
  // 65536 does not fit the 16-bit length field. The opening case has no SYN_ACK yet. In both, the
  // completion still runs once, so a caller waiting for it is not left hanging.
  const Case cases[] = {{"tooLarge", 65536, true}, {"opening", 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = c.acked ? openAndAck(0xFFFFFFFF) : channel->openStream(v4(1, 1, 1, 1, 1));
    sink.take();
    int done = 0;
    channel->send(s, Bytes(c.bytes), [&] { ++done; });
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(sink.frames.empty());
    EXPECT_EQ(channel->pendingData(s->streamID()), nullptr);
  }
  auto s = openAndAck();
  int done = 0;
  channel->send(s, Bytes(65535), [&] { ++done; });
  EXPECT_EQ(sink.types(), std::vector<T>{T::data}) << "65535 bytes is the largest DATA";
}

TEST_F(ChannelFixture, WindowQueueingExample) {
  auto s = openAndAck(262144);
  watch(s, "s");
  for (int i = 0; i < 4; ++i) channel->send(s, Bytes(65535, 1), note("sent65535"));
  EXPECT_EQ(sink.types(), std::vector<T>(4, T::data));
  EXPECT_EQ(s->flowControl()->sendWindow, 4u);
  sink.take();
  // The four sends used 4 x 65535 = 262140 of the window and left 4. So 4 of these 10 bytes go
  // now, 6 are queued, and sent10 must wait until the last part is out.
  channel->send(s, Bytes(10, 2), note("sent10"));
  channel->send(s, Bytes(1, 3), note("sent1"));  // queues behind the rest of the 10
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].payload, Bytes(4, 2)) << "the head fills the window";
  EXPECT_EQ(s->flowControl()->sendWindow, 0u);
  sink.take();
  ASSERT_NE(channel->pendingData(s->streamID()), nullptr);
  EXPECT_EQ(channel->pendingData(s->streamID())->count(), 2u);
  events.clear();
  sink.holdCompletions = false;
  // Order check: the two DATA frames go out, then onSendWindowAvailable.
  channel->setSendBytes([this, inner = sink.fn()](Bytes b, MuxCompletion done) {
    events.push_back("write");
    inner(std::move(b), std::move(done));
  });
  // A credit of 7 covers exactly the 6 bytes left and the 1 behind them. The window callback still
  // fires, although the drain has used up all of the credit.
  channel->feed(windowUpdate(s->streamID(), 7));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[0].payload, Bytes(6, 2));
  EXPECT_EQ(sink.frames[1].payload, Bytes(1, 3));
  EXPECT_EQ(s->flowControl()->sendWindow, 0u);
  EXPECT_EQ(channel->pendingData(s->streamID()), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"write", "sent10", "write", "sent1", "window s"}));
}

TEST_F(ChannelFixture, DrainFillsTheWindowInQueueOrder) {
  auto s = openAndAck(100);
  channel->send(s, Bytes(100));
  channel->send(s, Bytes(30));
  channel->send(s, Bytes(50));
  channel->send(s, Bytes(5));
  sink.take();
  struct Step {
    std::uint32_t credit;
    std::vector<std::size_t> sent;
  };
  // The first send spends the window of 100, leaving 30, 50 and 5 queued. Credit 29 sends all but
  // one byte of the 30, and credit 1 sends that byte. After 49 of the 50, credit 6 sends the 1
  // left and then the 5, as separate frames. With the queue empty, 1000 stays as window.
  const Step steps[] = {{29, {29}}, {1, {1}}, {49, {49}}, {6, {1, 5}}, {1000, {}}};
  for (const auto& step : steps) {
    channel->feed(windowUpdate(s->streamID(), step.credit));
    std::vector<std::size_t> sizes;
    for (const auto& f : sink.take()) sizes.push_back(f.payload.size());
    EXPECT_EQ(sizes, step.sent) << "after credit " << step.credit;
  }
  EXPECT_EQ(s->flowControl()->sendWindow, 1000u);
}

// A phone that returns credit only once a whole update step (65536 bytes) has arrived:
// uploads in chunks of uneven size, some larger than what is left of the window, must all
// arrive, in order, with every completion run.
TEST(ChannelUpload, ChunksLargerThanTheRoomLeftNeverStall) {
  constexpr std::uint32_t step = 65536;
  // At window 65536 the first two chunks use 52768 and leave room for 12768. Were the next 32768
  // held back whole, the phone would sit on 52768 bytes, short of its step, and return nothing: a
  // stall. Sending the 12768 that fit brings it to 65536 and earns the credit. A window below the
  // step could never get there, so none is listed.
  const std::uint32_t windows[] = {65536, 65536 + 20000, 131072};
  const std::size_t chunks[] = {20000, 32768, 32768, 65535, 1, 32768, 40000, 32768};
  for (const auto window : windows) {
    SCOPED_TRACE(window);
    auto channel = MuxChannel::create(MuxChannelType::tcp, 0x400000);
    Bytes received;
    std::uint32_t unacknowledged = 0;
    std::uint32_t id = 0;
    std::vector<Bytes> inbound;  // frames the phone sends back, fed after each write
    channel->setSendBytes([&](Bytes bytes, MuxCompletion done) {
      auto decoded = MuxFrame::decode(bytes);
      ASSERT_TRUE(decoded.ok() && *decoded);
      const auto& f = (*decoded)->frame;
      if (f.type == MuxFrameType::data) {
        EXPECT_LE(f.payload.size(), window);
        received.insert(received.end(), f.payload.begin(), f.payload.end());
        unacknowledged += static_cast<std::uint32_t>(f.payload.size());
        if (unacknowledged >= step) {
          inbound.push_back(windowUpdate(id, unacknowledged));
          unacknowledged = 0;
        }
      }
      if (done) done();
    });
    auto s = channel->openStream(v4(10, 0, 0, 1, 443));
    // Setting this after the SYN has been written is early enough: the write callback reads id
    // only for DATA, which has to wait for the SYN_ACK fed next.
    id = s->streamID();
    channel->feed(synAckOk(id, window));
    Bytes sent;
    int completions = 0;
    std::uint8_t fill = 0;
    for (const auto n : chunks) {
      Bytes chunk(n);
      for (auto& b : chunk) b = fill++;
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      channel->send(s, std::move(chunk), [&] { ++completions; });
      // Fed credit can drain queued data, which writes again and may add to inbound. Swapping the
      // vector out first keeps the inner loop from walking a vector that the write callback grows.
      while (!inbound.empty()) {
        auto frames = std::exchange(inbound, {});
        for (const auto& f : frames) channel->feed(f);
      }
    }
    EXPECT_EQ(completions, static_cast<int>(std::size(chunks)));
    EXPECT_EQ(received, sent);
    EXPECT_EQ(channel->pendingData(id), nullptr);
  }
}

TEST(ChannelUdp, DatagramsAreNeverSplit) {
  ChannelHarness h(MuxChannelType::udp, 0);
  auto s = h.openAndAck();
  h.channel->send(s, Bytes(65535, 9));
  const auto frames = h.sink.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, Bytes(65535, 9));
}

TEST_F(ChannelFixture, DeferredFinFollowsTheLastQueuedData) {
  auto s = openAndAck(4);
  channel->send(s, Bytes(4));
  channel->send(s, Bytes(3, 7));
  channel->send(s, Bytes(2, 8));
  sink.take();
  // The window of 4 is spent, so 3 and 2 bytes are queued and the FIN waits behind them. The state
  // stays open until the FIN is really written. Credits of 3 and 2 release one payload each, and
  // the second lets the FIN follow.
  channel->sendFinWhenDrained(s);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_TRUE(channel->isPendingFin(s->streamID()));
  EXPECT_EQ(s->state(), S::open);
  channel->feed(windowUpdate(s->streamID(), 3));
  EXPECT_EQ(sink.types(), std::vector<T>{T::data});
  channel->feed(windowUpdate(s->streamID(), 2));
  EXPECT_EQ(sink.types(), (std::vector<T>{T::data, T::data, T::fin}));
  EXPECT_EQ(s->state(), S::halfClosedLocal);
  EXPECT_FALSE(channel->isPendingFin(s->streamID()));
  // Nothing queued: the FIN goes at once.
  auto t = openAndAck();
  channel->sendFinWhenDrained(t);
  EXPECT_EQ(sink.types().back(), T::fin);
  EXPECT_EQ(t->state(), S::halfClosedLocal);
}

TEST_F(ChannelFixture, InsertPendingFinNeedsQueuedData) {
  auto s = openAndAck();
  // A deferred FIN goes out with the drain that empties the queue. With nothing queued, no drain
  // would come for it, so the mark is not kept.
  channel->insertPendingFin(s->streamID());
  EXPECT_FALSE(channel->isPendingFin(s->streamID()));
}

TEST_F(ChannelFixture, ResetWithQueuedDataRunsCloseThenCompletions) {
  auto s = openAndAck(1);
  watch(s, "s");
  channel->send(s, Bytes(5), note("c1"));
  channel->send(s, Bytes(6), note("c2"));
  channel->send(s, Bytes(7), note("c3"));
  channel->sendFinWhenDrained(s);
  sink.take();
  // One byte of the first payload went out at once; 4 + 6 + 7 bytes are still queued. The reset
  // drops them and the deferred FIN, but each send still gets its completion, in send order and
  // after onClose.
  channel->reset(s);
  EXPECT_EQ(sink.types(), std::vector<T>{T::rst});
  EXPECT_EQ(events, (std::vector<std::string>{"close s", "c1", "c2", "c3"}));
  EXPECT_EQ(s->state(), S::closed);
  EXPECT_EQ(channel->pendingData(s->streamID()), nullptr);
  EXPECT_FALSE(channel->isPendingFin(s->streamID()));
  sink.take();
  channel->reset(s);
  EXPECT_TRUE(sink.frames.empty()) << "a closed stream is not reset again";
}

TEST_F(ChannelFixture, CloseAllStreamsThenALaterReset) {
  auto a = openAndAck(1);
  auto b = channel->openStream(v4(2, 2, 2, 2, 2));
  watch(a, "a");
  watch(b, "b");
  channel->send(a, Bytes(9), note("queued"));
  sink.take();
  channel->closeAllStreams();
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_EQ(channel->streamCount(), 0u);
  EXPECT_EQ(a->state(), S::open);
  EXPECT_EQ(b->state(), S::opening);
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"close a", "close b", "queued"}));
  events.clear();
  // b still reads opening, so unlike a closed stream it can be reset after it has left the table.
  // A close handler must therefore bear a second call.
  channel->reset(b);
  ASSERT_EQ(sink.types(), std::vector<T>{T::rst});
  EXPECT_EQ(sink.frames[0].streamID, b->streamID());
  EXPECT_EQ(events, std::vector<std::string>{"close b"}) << "onClose runs a second time";
  // Data offered to a stream the channel no longer holds completes at once.
  int done = 0;
  channel->send(a, Bytes(1), [&] { ++done; });
  EXPECT_EQ(done, 1);
  EXPECT_EQ(channel->pendingData(a->streamID()), nullptr);
}

TEST_F(ChannelFixture, WithoutSendBytesFramesDropAndCompletionsRun) {
  auto s = openAndAck();
  channel->setSendBytes({});
  EXPECT_FALSE(channel->hasSendBytes());
  int done = 0;
  channel->send(s, Bytes(10), [&] { ++done; });
  EXPECT_EQ(done, 1);
  // The window is charged although the frame went nowhere, so the accounting does not depend on a
  // writer being set.
  EXPECT_EQ(s->flowControl()->sendWindow, 262144u - 10);
  channel->sendFin(s);
  EXPECT_EQ(s->state(), S::halfClosedLocal) << "state changes still happen";
  auto t = channel->openStream(v4(1, 1, 1, 1, 1));
  EXPECT_EQ(t->state(), S::opening);
  EXPECT_TRUE(sink.frames.empty());
}

TEST_F(ChannelFixture, HeldCompletionsRunWhenTheCarrierWrites) {
  sink.holdCompletions = true;
  auto s = openAndAck();
  int done = 0;
  channel->send(s, Bytes(10), [&] { ++done; });
  EXPECT_EQ(done, 0);
  ASSERT_EQ(sink.held.size(), 1u);
  sink.held[0]();
  EXPECT_EQ(done, 1);
}

TEST_F(ChannelFixture, PhoneFinThenOwnFinEndsTheStream) {
  auto s = openAndAck();
  watch(s, "s");
  int peerFins = 0;
  s->setOnPeerFin([&] { ++peerFins; });
  channel->feed(fin(s->streamID()));
  EXPECT_EQ(peerFins, 1);
  channel->send(s, Bytes(3));
  EXPECT_EQ(sink.types(), std::vector<T>{T::data}) << "half-closed remote may still send";
  // The peer's FIN is already in, so this one ends the stream: it goes to closed instead of
  // halfClosedLocal, runs onClose and leaves the table.
  channel->sendFin(s);
  EXPECT_EQ(s->state(), S::closed);
  EXPECT_EQ(events, std::vector<std::string>{"close s"});
  EXPECT_EQ(channel->stream(s->streamID()), nullptr);
}

}  // namespace
