// Callbacks that call back into the channel while it delivers. Run under ASan: a table
// iterated across a callback, or a channel freed inside its own call, shows up here.
#include <gtest/gtest.h>

#include "MuxTestSupport.h"

using namespace velmora;
using namespace muxtest;

namespace {

struct Reentry : ::testing::Test, ChannelHarness {
  std::vector<std::string> log;

  std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
  Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
};

TEST_F(Reentry, AcceptThatResetsAndLaterFramesInTheSameFeed) {
  std::weak_ptr<MuxChannel> weak = channel;
  channel->setOnAccept([&](const std::shared_ptr<MuxStream>& s) {
    log.push_back("accept " + std::to_string(s->streamID()));
    if (s->streamID() == 2) weak.lock()->reset(s);
  });
  channel->feed(concat(
      {syn(2, v4(1, 1, 1, 1, 1), 100), data(2, 5), syn(4, v4(1, 1, 1, 1, 1), 100), data(4, 5)}));
  EXPECT_EQ(log, (std::vector<std::string>{"accept 2", "accept 4"}));
  ASSERT_EQ(sink.types(), (std::vector<T>{T::rst, T::rst}));
  EXPECT_EQ(sink.frames[0].streamID, 2u);
  EXPECT_EQ(sink.frames[1].streamID, 2u) << "DATA for the reset stream is answered with RST";
  EXPECT_EQ(channel->stream(2), nullptr);
  ASSERT_NE(channel->stream(4), nullptr);
}

TEST_F(Reentry, DataHandlersThatSendOrReset) {
  auto echo = openAndAck();
  auto quitter = openAndAck();
  std::weak_ptr<MuxChannel> weak = channel;
  echo->setOnData([&, w = std::weak_ptr<MuxStream>(echo)](Bytes b) {
    weak.lock()->send(w.lock(), std::move(b));
  });
  quitter->setOnData([&, w = std::weak_ptr<MuxStream>(quitter)](Bytes) {
    log.push_back("quitter data");
    weak.lock()->reset(w.lock());
  });
  // 65536 bytes each: the second frame earns a WINDOW_UPDATE, which the reset stream skips.
  channel->feed(concat({data(echo->streamID(), 65535), data(echo->streamID(), 1),
                        data(quitter->streamID(), 65535), data(quitter->streamID(), 1)}));
  const std::vector<T> expected = {T::data, T::data, T::windowUpdate, T::rst, T::rst};
  EXPECT_EQ(sink.types(), expected);
  EXPECT_EQ(sink.frames[2].streamID, echo->streamID());
  EXPECT_EQ(sink.frames[3].streamID, quitter->streamID());
  EXPECT_EQ(sink.frames[4].streamID, quitter->streamID()) << "the second DATA finds it gone";
  EXPECT_EQ(log, std::vector<std::string>{"quitter data"});
  EXPECT_EQ(quitter->state(), S::closed);
}

TEST_F(Reentry, CloseHandlersThatOpenAndResetDuringCloseAll) {
  std::vector<std::shared_ptr<MuxStream>> streams;
  for (int i = 0; i < 8; ++i) streams.push_back(openAndAck());
  std::map<std::uint32_t, int> closes;
  std::shared_ptr<MuxStream> reopened;
  std::weak_ptr<MuxChannel> weak = channel;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    auto& s = streams[i];
    s->setOnClose([&, i, id = s->streamID()] {
      if (++closes[id] > 1) return;  // removeStream runs onClose again for a gone stream
      auto ch = weak.lock();
      // Each close ends a neighbour that may still be registered, and one opens a new stream.
      ch->reset(streams[(i + 1) % streams.size()]);
      ch->removeStream(streams[(i + 3) % streams.size()]);
      if (i == 5) reopened = ch->openStream(v4(9, 9, 9, 9, 9));
    });
  }
  channel->closeAllStreams();
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(channel->stream(reopened->streamID()), reopened);
  EXPECT_EQ(channel->streamCount(), 1u);
  for (const auto& s : streams) {
    EXPECT_GE(closes[s->streamID()], 1) << "stream " << s->streamID();
    EXPECT_EQ(channel->stream(s->streamID()), nullptr);
  }
}

TEST_F(Reentry, ChannelErrorThatDropsTheCarriersLastReference) {
  auto s = openAndAck();
  int closes = 0;
  s->setOnClose([&] { ++closes; });
  // No weak_ptr may watch the channel here: it would keep the freed memory allocated and
  // hide a use after free from ASan.
  bool destroyed = false;
  auto marker = std::shared_ptr<int>(new int(0), [&](int* p) {
    destroyed = true;
    delete p;
  });
  channel->setOnAccept([marker](const std::shared_ptr<MuxStream>&) {});
  marker.reset();
  channel->setOnChannelError([&](const MuxFrameDecodeError&) { channel.reset(); });
  // The carrier holds the only reference; feed() must keep the channel alive to the end.
  auto* raw = channel.get();
  raw->feed(concat({data(s->streamID(), 4), hex("07 07 07 07 07 07 07 07"), data(1, 1)}));
  EXPECT_EQ(channel, nullptr);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(closes, 1);
}

TEST_F(Reentry, SendBytesThatReplacesItselfWhileRunning) {
  auto s = openAndAck();
  int first = 0, second = 0;
  std::weak_ptr<MuxChannel> weak = channel;
  channel->setSendBytes([&, keep = std::string(200, 'k')](Bytes, MuxCompletion done) {
    ++first;
    weak.lock()->setSendBytes({});  // destroys this very function object's last owner
    EXPECT_EQ(keep.size(), 200u);   // its captures are still alive for this call
    if (done) done();
  });
  int completions = 0;
  channel->send(s, Bytes(3), [&] { ++completions; });
  channel->send(s, Bytes(3), [&] { ++completions; });
  EXPECT_EQ(first, 1);
  EXPECT_EQ(completions, 2);
  channel->setSendBytes([&](Bytes, MuxCompletion done) {
    ++second;
    if (done) done();
  });
  channel->send(s, Bytes(3));
  EXPECT_EQ(second, 1);
}

// Bytes fed from inside a callback come after the rest of the outer feed, also when the
// outer feed ends in the middle of a frame.
TEST_F(Reentry, NestedFeedKeepsThePipesByteOrder) {
  auto s = openAndAck();
  std::weak_ptr<MuxChannel> weak = channel;
  const Bytes b = frame(T::data, s->streamID(), bytes("B"));
  const Bytes nested =
      concat({Bytes(b.begin() + 5, b.end()), frame(T::data, s->streamID(), bytes("C"))});
  s->setOnData([&](Bytes got) {
    log.push_back(text(got));
    if (text(got) == "A") weak.lock()->feed(nested);
    if (text(got) == "C") weak.lock()->feed(frame(T::data, s->streamID(), bytes("D")));
  });
  channel->feed(
      concat({frame(T::data, s->streamID(), bytes("A")), Bytes(b.begin(), b.begin() + 5)}));
  EXPECT_EQ(log, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(channel->bufferedInboundBytes(), 0u);
}

TEST_F(Reentry, CompletionThatResetsItsStreamDuringDrain) {
  auto s = openAndAck(1);
  std::weak_ptr<MuxChannel> weak = channel;
  for (int i = 0; i < 5; ++i) {
    channel->send(s, Bytes(2), [&, i] {
      log.push_back("done " + std::to_string(i));
      if (i == 1) weak.lock()->reset(s);
    });
  }
  s->setOnClose([&] { log.push_back("close"); });
  s->setOnSendWindowAvailable([&] { log.push_back("window"); });
  channel->sendFinWhenDrained(s);
  channel->feed(windowUpdate(s->streamID(), 100));
  // The first payload's head filled the window of 1 at once; its rest and the second
  // payload follow the update, then the reset.
  EXPECT_EQ(sink.types(), (std::vector<T>{T::data, T::data, T::data, T::rst}));
  EXPECT_EQ(log, (std::vector<std::string>{"done 0", "done 1", "close", "done 2", "done 3",
                                           "done 4", "window"}));
  EXPECT_EQ(channel->pendingData(s->streamID()), nullptr);
  EXPECT_FALSE(channel->isPendingFin(s->streamID()));
}

TEST_F(Reentry, DataHandlerThatClosesAllStreamsMidFeed) {
  auto a = openAndAck();
  auto b = openAndAck();
  std::weak_ptr<MuxChannel> weak = channel;
  int bData = 0;
  a->setOnData([&](Bytes) { weak.lock()->closeAllStreams(); });
  b->setOnData([&](Bytes) { ++bData; });
  channel->feed(concat({data(a->streamID(), 1), data(b->streamID(), 1), data(a->streamID(), 1)}));
  EXPECT_EQ(bData, 0);
  EXPECT_EQ(sink.types(), (std::vector<T>{T::rst, T::rst}));
}

// Two channels wired straight into each other: every write is fed to the other side at
// once, so each side's callbacks run inside the other side's calls.
TEST(ReentryBackToBack, PingPongWithWindowUpdates) {
  auto computer = MuxChannel::create(MuxChannelType::tcp, 0x400000);
  auto phone = MuxChannel::create(MuxChannelType::tcp, 0x400000);
  std::weak_ptr<MuxChannel> wm = computer, wp = phone;
  const auto pipe = [](MuxChannel& from, std::weak_ptr<MuxChannel> to) {
    from.setSendBytes([to](Bytes b, MuxCompletion done) {
      if (auto t = to.lock()) t->feed(b);
      if (done) done();
    });
  };
  pipe(*computer, wp);
  pipe(*phone, wm);
  std::size_t echoed = 0;
  phone->setOnAccept([&, wp](const std::shared_ptr<MuxStream>& s) {
    // The phone's answer goes straight through the pipe; the stream is already open here.
    computer->feed(synAckOk(s->streamID(), 0x400000));
    s->setOnData([wp, ws = std::weak_ptr<MuxStream>(s)](Bytes b) {
      if (auto p = wp.lock()) p->send(ws.lock(), std::move(b));
    });
  });
  auto stream = computer->openStream(v4(1, 2, 3, 4, 5));
  ASSERT_EQ(stream->state(), S::open);
  int rounds = 0;
  stream->setOnData([&, ws = std::weak_ptr<MuxStream>(stream)](Bytes b) {
    echoed += b.size();
    if (++rounds < 300) wm.lock()->send(ws.lock(), std::move(b));
  });
  computer->send(stream, Bytes(60000, 0x5A));
  EXPECT_EQ(rounds, 300);
  EXPECT_EQ(echoed, 300u * 60000);
  // Both sides returned credit as they went, so no side ran out of window.
  EXPECT_EQ(computer->pendingData(stream->streamID()), nullptr);
  EXPECT_GE(stream->flowControl()->sendWindow, 0x400000u - 65536);
  EXPECT_EQ(phone->streamCount(), 1u);
  computer->reset(stream);
  EXPECT_EQ(phone->streamCount(), 0u);
}

}  // namespace
