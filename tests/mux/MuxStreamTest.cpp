// The stream state table and flow control, driven through a channel as the phone would.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "MuxTestSupport.h"

using namespace velmora;
using namespace muxtest;

namespace {

// A tcp channel whose streams get a receive window of 100 bytes, so that "beyond the
// window" is cheap to reach.
struct StreamFixture : ChannelHarness {
  // This reference outlives the channel's registration, so the state, openFailure and the windows
  // can still be read after the stream is removed.
  std::shared_ptr<MuxStream> stream;
  int closes = 0, peerFins = 0, windowAvailable = 0, completions = 0;
  std::vector<Bytes> delivered;

  explicit StreamFixture(MuxChannelType type = MuxChannelType::tcp, std::uint32_t window = 100)
      : ChannelHarness(type, window) {}
  void open() {
    stream = channel->openStream(v4(10, 0, 0, 1, 80));
    stream->setOnClose([this] { ++closes; });
    stream->setOnPeerFin([this] { ++peerFins; });
    stream->setOnSendWindowAvailable([this] { ++windowAvailable; });
    stream->setOnData([this](Bytes b) { delivered.push_back(std::move(b)); });
  }
  void feed(const Bytes& b) { channel->feed(b); }
  // Brings a fresh stream into `state` and forgets the frames that took.
  void reach(S state) {
    open();
    const auto id = stream->streamID();
    if (state != S::opening) feed(synAckOk(id));
    if (state == S::halfClosedLocal) channel->sendFin(stream);
    if (state == S::halfClosedRemote) feed(fin(id));
    ASSERT_EQ(stream->state(), state);
    sink.take();
    peerFins = 0;
  }
  bool registered() const { return channel->stream(stream->streamID()) == stream; }
};

enum class Event {
  synAckOk,
  synAckRefused,
  synAckEmpty,
  synAckBadStatus,
  dataWithin,
  dataBeyond,
  windowUpdate,
  windowUpdateShort,
  fin,
  rst,
  localSend,
  localFin,
  localReset,
};

// These strings become part of the parameterised test names, where gtest accepts letters, digits
// and underscores and needs each name to be unique.
const char* eventName(Event e) {
  switch (e) {
    case Event::synAckOk:
      return "SynAckOk";
    case Event::synAckRefused:
      return "SynAckRefused";
    case Event::synAckEmpty:
      return "SynAckEmpty";
    case Event::synAckBadStatus:
      return "SynAckStatus4";
    case Event::dataWithin:
      return "DataWithin";
    case Event::dataBeyond:
      return "DataBeyond";
    case Event::windowUpdate:
      return "WindowUpdate";
    case Event::windowUpdateShort:
      return "WindowUpdate3Bytes";
    case Event::fin:
      return "Fin";
    case Event::rst:
      return "Rst";
    case Event::localSend:
      return "LocalSend";
    case Event::localFin:
      return "LocalFin";
    case Event::localReset:
      return "LocalReset";
  }
  return "?";
}

// The data sizes are tied to the fixture's default receive window: dataWithin sends exactly 100
// bytes and dataBeyond 101, one byte too many.
void apply(StreamFixture& f, Event e) {
  const auto id = f.stream->streamID();
  switch (e) {
    case Event::synAckOk:
      return f.feed(synAckOk(id));
    case Event::synAckRefused:
      return f.feed(synAck(id, 3, std::nullopt));
    case Event::synAckEmpty:
      return f.feed(frame(T::synAck, id));
    case Event::synAckBadStatus:
      return f.feed(synAck(id, 4, 0x40000));
    case Event::dataWithin:
      return f.feed(data(id, 100));
    case Event::dataBeyond:
      return f.feed(data(id, 101));
    case Event::windowUpdate:
      return f.feed(windowUpdate(id, 10));
    case Event::windowUpdateShort:
      return f.feed(frame(T::windowUpdate, id, hex("00 00 10")));
    case Event::fin:
      return f.feed(fin(id));
    case Event::rst:
      return f.feed(rst(id));
    case Event::localSend:
      return f.channel->send(f.stream, Bytes(5, 1), [&f] { ++f.completions; });
    case Event::localFin:
      return f.channel->sendFin(f.stream);
    case Event::localReset:
      return f.channel->reset(f.stream);
  }
}

// One row of expectations. Trailing fields left out of a row mean no callback, no open failure and
// no delivered data.
struct Cell {
  S from;
  Event event;
  S to;
  // Kept apart from `to`, because a stream can leave the channel while its own state stays as it
  // was.
  bool registered;
  std::vector<T> sent;
  int closes = 0;
  int peerFins = 0;
  std::optional<MuxSynAckStatus> openFailure{};
  std::size_t deliveredFrames = 0;
};

// "RST and removal" keeps the state; every path to `closed` removes the stream.
std::vector<Cell> stateTable() {
  const std::vector<T> none, rst{T::rst}, finf{T::fin}, dataf{T::data};
  std::vector<Cell> t;
  const S states[] = {S::opening, S::open, S::halfClosedLocal, S::halfClosedRemote};
  for (S s : states) {
    const bool opening = s == S::opening;
    // SYN_ACK ok / refused / empty / status 4
    if (opening) {
      t.push_back({s, Event::synAckOk, S::open, true, none});
      // A refusal is a valid answer: the stream closes with the reason kept in openFailure, and no
      // RST goes back.
      t.push_back({s, Event::synAckRefused, S::closed, false, none, 1, 0,
                   MuxSynAckStatus::connectionRefused});
    } else {
      t.push_back({s, Event::synAckOk, s, false, rst, 1});
      t.push_back({s, Event::synAckRefused, s, false, rst, 1});
    }
    // A missing status byte or status 4 ends the stream even in opening, where a SYN_ACK is
    // expected, and records no openFailure.
    t.push_back({s, Event::synAckEmpty, s, false, rst, 1});
    t.push_back({s, Event::synAckBadStatus, s, false, rst, 1});
    // DATA
    if (s == S::open || s == S::halfClosedLocal) {
      // Sending our FIN ends our direction alone, so halfClosedLocal still accepts data. 100 bytes
      // are far below the credit threshold, so no WINDOW_UPDATE follows.
      t.push_back({s, Event::dataWithin, s, true, none, 0, 0, std::nullopt, 1});
      // An overrun sets the state to closed, whereas the unexpected DATA below leaves it
      // unchanged; both send RST and run onClose once.
      t.push_back({s, Event::dataBeyond, S::closed, false, rst, 1});
    } else {
      t.push_back({s, Event::dataWithin, s, false, rst, 1});
      t.push_back({s, Event::dataBeyond, s, false, rst, 1});
    }
    // WINDOW_UPDATE
    t.push_back(opening ? Cell{s, Event::windowUpdate, s, false, rst, 1}
                        : Cell{s, Event::windowUpdate, s, true, none});
    t.push_back({s, Event::windowUpdateShort, s, false, rst, 1});
    // FIN
    if (s == S::open) {
      t.push_back({s, Event::fin, S::halfClosedRemote, true, none, 0, 1});
    } else if (s == S::halfClosedLocal) {
      // With both directions finished the stream closes without sending anything, and onClose runs
      // while onPeerFin does not.
      t.push_back({s, Event::fin, S::closed, false, none, 1});
    } else {
      t.push_back({s, Event::fin, s, false, rst, 1});
    }
    // RST
    t.push_back({s, Event::rst, S::closed, false, none, 1});
    // local send
    if (s == S::open || s == S::halfClosedRemote) {
      t.push_back({s, Event::localSend, s, true, dataf});
    } else {
      // Before the SYN_ACK and after our own FIN no frame goes out and the stream stays
      // registered, yet Transition still expects the completion to run once, so a caller waiting
      // on it is not left hanging.
      t.push_back({s, Event::localSend, s, true, none});
    }
    // local FIN
    if (s == S::open) {
      t.push_back({s, Event::localFin, S::halfClosedLocal, true, finf});
    } else if (s == S::halfClosedRemote) {
      // Our FIN is the second one here, so it goes out and the stream then closes, with no RST.
      t.push_back({s, Event::localFin, S::closed, false, finf, 1});
    } else {
      t.push_back({s, Event::localFin, s, true, none});
    }
    // local reset
    t.push_back({s, Event::localReset, S::closed, false, rst, 1});
  }
  return t;
}

class StreamStateTable : public ::testing::TestWithParam<Cell> {};

TEST_P(StreamStateTable, Transition) {
  const Cell& c = GetParam();
  StreamFixture f;
  f.reach(c.from);
  apply(f, c.event);
  EXPECT_EQ(f.stream->state(), c.to);
  EXPECT_EQ(f.registered(), c.registered);
  EXPECT_EQ(f.sink.types(), c.sent);
  for (const auto& fr : f.sink.frames) {
    EXPECT_EQ(fr.streamID, f.stream->streamID());
    if (fr.type == T::rst || fr.type == T::fin) {
      EXPECT_TRUE(fr.payload.empty());
    }
  }
  EXPECT_EQ(f.closes, c.closes);
  EXPECT_EQ(f.peerFins, c.peerFins);
  EXPECT_EQ(f.stream->openFailure(), c.openFailure);
  EXPECT_EQ(f.delivered.size(), c.deliveredFrames);
  if (c.event == Event::localSend) {
    EXPECT_EQ(f.completions, 1);
  }
  // A frame for the stream after it left the channel is answered by the channel alone.
  if (!c.registered) {
    f.sink.take();
    f.feed(data(f.stream->streamID(), 1));
    EXPECT_EQ(f.sink.types(), std::vector<T>{T::rst});
    EXPECT_EQ(f.delivered.size(), c.deliveredFrames);
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, StreamStateTable, ::testing::ValuesIn(stateTable()),
                         [](const auto& info) {
                           return std::string(name(info.param.from)) + "_" +
                                  eventName(info.param.event);
                         });

// ---- flow control ----

TEST(StreamFlowControl, ReceiveCreditReturnsAtThreshold) {
  // The threshold is 65536 bytes, and an update returns everything accumulated, not just the
  // threshold: frames of 30000 give nothing at 60000, then one update of 90000. In the fourth case
  // 65536 is credited and the last 65535 bytes stay owed.
  struct Case {
    std::vector<std::size_t> frames;
    std::vector<std::uint32_t> updates;  // WINDOW_UPDATE increments, in order
  };
  const Case cases[] = {
      {{65535}, {}},
      {{65535, 1}, {65536}},
      {{30000, 30000, 30000}, {90000}},
      {{65536, 65535}, {65536}},
      {{40000, 40000, 40000, 40000}, {80000, 80000}},
  };
  for (const auto& c : cases) {
    StreamFixture f(MuxChannelType::tcp, MuxChannel::defaultLocalReceiveWindow);
    f.reach(S::open);
    // Each frame's bytes reach onData before the credit that frame earns goes out.
    std::vector<std::size_t> framesSentAtDelivery;
    // Replaces the fixture's handler and notes how many frames the channel had written at the
    // moment of delivery. The count has to be zero even for the frame that earns credit.
    f.stream->setOnData([&](Bytes) { framesSentAtDelivery.push_back(f.sink.frames.size()); });
    std::uint32_t received = 0;
    std::vector<std::uint32_t> updates;
    for (std::size_t n : c.frames) {
      for (std::size_t left = n; left > 0;) {
        const std::size_t chunk = std::min<std::size_t>(left, 65535);
        f.feed(data(f.stream->streamID(), chunk));
        left -= chunk;
      }
      for (std::size_t sent : framesSentAtDelivery) EXPECT_EQ(sent, 0u);
      framesSentAtDelivery.clear();
      received += static_cast<std::uint32_t>(n);
      // Taking the frames here starts the next entry with an empty sink, which the zero check
      // above depends on.
      for (const auto& fr : f.sink.take()) {
        ASSERT_EQ(fr.type, T::windowUpdate);
        updates.push_back(readBE32(fr.payload.data()));
      }
    }
    EXPECT_EQ(updates, c.updates);
    std::uint32_t credited = 0;
    for (auto u : updates) credited += u;
    EXPECT_EQ(f.stream->receiveWindow(),
              MuxChannel::defaultLocalReceiveWindow - received + credited);
    // Bytes received but not yet returned to the peer, for example 131071 - 65536 = 65535 in the
    // fourth case.
    EXPECT_EQ(f.stream->flowControl()->receiveAccum, received - credited);
  }
}

TEST(StreamFlowControl, ExactWindowIsAcceptedAndOneMoreByteResets) {
  StreamFixture f;
  f.reach(S::open);
  f.feed(data(f.stream->streamID(), 60));
  f.feed(data(f.stream->streamID(), 40));
  // 60 + 40 uses up the window exactly. Zero is a legal value: the stream stays up, and no update
  // is sent because 100 bytes are under the threshold.
  EXPECT_EQ(f.stream->receiveWindow(), 0u);
  EXPECT_TRUE(f.registered());
  EXPECT_TRUE(f.sink.frames.empty());
  f.feed(data(f.stream->streamID(), 1));
  EXPECT_EQ(f.stream->state(), S::closed);
  EXPECT_EQ(f.sink.types(), std::vector<T>{T::rst});
  EXPECT_EQ(f.closes, 1);
}

TEST(StreamFlowControl, SendWindowSaturates) {
  StreamFixture f;
  f.open();
  f.feed(synAckOk(f.stream->streamID(), 10));
  EXPECT_EQ(f.stream->flowControl()->sendWindow, 10u);
  // 10 + 0xFFFFFFFF would wrap to 9 in 32 bits and nearly stall the sender; the window must stop
  // at the maximum instead.
  f.feed(windowUpdate(f.stream->streamID(), 0xFFFFFFFF));
  EXPECT_EQ(f.stream->flowControl()->sendWindow, 0xFFFFFFFFu);
  EXPECT_EQ(f.windowAvailable, 1);
}

TEST(StreamFlowControl, SynAckWindowReplacesProvisionalOne) {
  struct Case {
    Bytes payload;
    std::uint32_t window;
  };
  // The first byte is the status and the next four the window. No window or a window of zero keeps
  // the provisional 262144, 00 01 00 00 gives 65536, and a byte after the field (99) is ignored,
  // leaving 7.
  const Case cases[] = {{hex("00"), 262144},
                        {hex("00 00 00 00 00"), 262144},
                        {hex("00 00 01 00 00"), 65536},
                        {hex("00 00 00 00 07 99"), 7}};
  for (const auto& c : cases) {
    StreamFixture f;
    f.open();
    EXPECT_EQ(f.stream->flowControl()->sendWindow, 262144u);
    f.feed(frame(T::synAck, f.stream->streamID(), c.payload));
    EXPECT_EQ(f.stream->state(), S::open);
    EXPECT_EQ(f.stream->flowControl()->sendWindow, c.window);
  }
}

TEST(StreamFlowControl, UdpStreamsHaveNoWindows) {
  StreamFixture f(MuxChannelType::udp, 0);
  f.open();
  EXPECT_FALSE(f.stream->flowControl().has_value());
  EXPECT_EQ(f.stream->receiveWindow(), 0u);
  f.sink.take();
  // A window field after a udp SYN_ACK status is not read; a status alone opens it.
  f.feed(synAck(f.stream->streamID(), 0, std::nullopt));
  ASSERT_EQ(f.stream->state(), S::open);
  for (int i = 0; i < 40; ++i) f.feed(data(f.stream->streamID(), 4000));
  EXPECT_EQ(f.delivered.size(), 40u);
  EXPECT_TRUE(f.sink.take().empty()) << "no WINDOW_UPDATE on udp";
  // 6000000 bytes in all, far more than the 262144 a tcp stream starts with, so a send window
  // would have held some back.
  for (int i = 0; i < 100; ++i) f.channel->send(f.stream, Bytes(60000, 1));
  auto types = f.sink.types();
  EXPECT_EQ(types, std::vector<T>(100, T::data)) << "nothing queued on udp";
  f.sink.take();
  f.feed(windowUpdate(f.stream->streamID(), 5));
  EXPECT_EQ(f.sink.types(), std::vector<T>{T::rst});
  EXPECT_EQ(f.closes, 1);
}

// The handlers on their own: the actions they return.
TEST(StreamHandlers, ReturnActionsInOrder) {
  // Starts with a send window of 10, 65000 bytes of unreturned credit and a receive window of
  // 70000. 600 more bytes leave 69400 and bring the credit to 65600, past 65536; returning it
  // gives 69400 + 65600 = 135000.
  MuxStream s(1, MuxChannelType::tcp, v4(1, 1, 1, 1, 1), S::open, MuxFlowControl{10, 65000}, 70000);
  auto r = s.receiveData(Bytes(600, 9));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (MuxStreamActions{MuxStreamAction::deliverData(Bytes(600, 9)),
                                  MuxStreamAction::sendWindowUpdate(65600)}));
  EXPECT_EQ(s.receiveWindow(), 135000u);
  // One byte over. The error reports the size and the window, and the handler itself has already
  // moved the stream to closed, with no channel involved.
  auto overrun = s.receiveData(Bytes(135001, 0));
  ASSERT_FALSE(overrun.ok());
  EXPECT_EQ(overrun.error(), MuxStreamError::receiveWindowOverrun(135001, 135000));
  EXPECT_EQ(s.state(), S::closed);

  MuxStream o(3, MuxChannelType::tcp, v4(1, 1, 1, 1, 1), S::opening, MuxFlowControl{262144, 0}, 9);
  auto refused = o.receiveSynAck(MuxSynAckStatus::hostUnreachable, std::nullopt);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(*refused, MuxStreamActions{MuxStreamAction::closed()});
  EXPECT_EQ(o.status(), (MuxStreamStatus{S::closed, MuxSynAckStatus::hostUnreachable}));
  auto again = o.receiveSynAck(MuxSynAckStatus::ok, 1);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), MuxStreamError::unexpectedSynAck(S::closed));
  EXPECT_EQ(again.error().description(), "unexpectedSynAck(in: closed)");

  MuxStream u(5, MuxChannelType::udp, v4(1, 1, 1, 1, 1), S::opening, std::nullopt, 0);
  // The stream is both udp and still opening; the transport is what gets reported. On the next
  // line even empty data is refused before the stream is open.
  EXPECT_EQ(u.receiveWindowUpdate(1).error(), MuxStreamError::windowUpdateOnUdpStream());
  EXPECT_EQ(u.receiveData({}).error(), MuxStreamError::unexpectedFrame(T::data, S::opening));
}

// ---- pending data queue ----

TEST(PendingDataQueue, CompactionRule) {
  struct Case {
    std::size_t items;
    std::size_t pops;
    std::size_t storedAfter;
    std::size_t headAfter;
  };
  // Popping moves the head and leaves the slots in place until at least 64 are spent and they make
  // up half of the storage. 63 of 100 fails the first condition, 64 of 200 the second (128 < 200);
  // 64 of 100 meets both and leaves 36. Emptying the queue resets it at any size.
  const Case cases[] = {
      {100, 63, 100, 63}, {100, 64, 36, 0}, {200, 64, 200, 64},
      {200, 100, 100, 0}, {10, 10, 0, 0},   {1, 1, 0, 0},
  };
  for (const auto& c : cases) {
    MuxPendingDataQueue q;
    for (std::size_t i = 0; i < c.items; ++i) q.append({Bytes{static_cast<std::uint8_t>(i)}, {}});
    const std::size_t capacity = q.capacity();
    for (std::size_t i = 0; i < c.pops; ++i) {
      auto item = q.popFirst();
      ASSERT_TRUE(item.has_value());
      ASSERT_EQ(item->payload[0], static_cast<std::uint8_t>(i)) << "FIFO order";
    }
    EXPECT_EQ(q.storedItems(), c.storedAfter) << c.items << " items, " << c.pops << " pops";
    EXPECT_EQ(q.head(), c.headAfter) << c.items << " items, " << c.pops << " pops";
    EXPECT_EQ(q.count(), c.items - c.pops);
    if (c.pops == c.items) {
      EXPECT_EQ(q.capacity(), capacity) << "an emptied queue keeps its storage";
      EXPECT_FALSE(q.popFirst().has_value());
    }
  }
}

// Readers on another thread never see `closed` without the failure that closed it.
TEST(StreamStatus, ReadersSeeStateAndFailureTogether) {
  for (int round = 0; round < 200; ++round) {
    MuxStream s(1, MuxChannelType::tcp, v4(1, 1, 1, 1, 1), S::opening, MuxFlowControl{1, 0}, 1);
    std::atomic<bool> go{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 2000; ++i) {
        const auto st = s.status();
        if (st.state == S::closed && !st.openFailure) torn.fetch_add(1);
        // The order of the two reads matters: once closed has been seen, the failure must already
        // be there. Reading the failure first could find none and then see closed, with nothing
        // wrong.
        if (s.state() == S::closed && !s.openFailure()) torn.fetch_add(1);
      }
    });
    go = true;
    ASSERT_TRUE(s.receiveSynAck(MuxSynAckStatus::generalFailure, std::nullopt).ok());
    reader.join();
    EXPECT_EQ(torn.load(), 0);
  }
}

}  // namespace
