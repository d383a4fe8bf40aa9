// The conduit contract, checked on the production carrier over a socket pair with the
// test playing the phone by hand on the other end.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app/mux/MuxFrame.h"
#include "tests/peer/CarrierSide.h"
#include "tests/support/Wait.h"
#include "tests/transport/TransportTestSupport.h"

using namespace velmora;
using namespace velmora::testpeer;
using namespace std::chrono_literals;

namespace {

// The phone's end, read and written frame by frame.
struct RawPhone {
  UniqueFd fd;
  Bytes buffer;

  // The next frame, or nothing when none arrives within `limit`.
  std::optional<MuxFrame> next(std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto d = MuxFrame::decode(buffer);
      EXPECT_TRUE(d.ok());
      if (d.ok() && *d) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>((*d)->consumed));
        return (*d)->frame;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      timeval tv{0, static_cast<suseconds_t>(std::min<long>(left.count(), 100) * 1000)};
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::uint8_t chunk[65536];
      const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
      if (n == 0) return std::nullopt;
      if (n > 0) buffer.insert(buffer.end(), chunk, chunk + n);
    }
  }
  void write(const Bytes& b) {
    ASSERT_EQ(::write(fd.get(), b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void synAck(std::uint32_t id, std::uint32_t window) {
    Bytes p{0};
    appendBE32(p, window);
    write(MuxFrame::encode(MuxFrameType::synAck, id, p));
  }
};

struct ConduitContract : ::testing::Test {
  std::shared_ptr<MuxFDCarrier> computer;
  RawPhone phone;
  velmora::testing::LogCapture log;
  void SetUp() override {
    auto [a, b] = socketPair();
    computer = carrierOver(std::move(a), MuxChannelType::tcp, log.sink());
    phone.fd = std::move(b);
  }
  void TearDown() override { close(*computer); }
  std::shared_ptr<MuxStream> openAcked(std::uint32_t window) {
    auto s = computer->openStream(MuxEndpoint::ipv4({127, 0, 0, 1}, 9));
    EXPECT_EQ(phone.next()->type, MuxFrameType::syn);
    phone.synAck(s->streamID(), window);
    EXPECT_TRUE(testsupport::waitUntil([&] { return s->state() != MuxStreamState::opening; }));
    EXPECT_EQ(s->state(), MuxStreamState::open);
    return s;
  }
};

TEST_F(ConduitContract, ConfigureRunsBeforeTheOpenReturns) {
  std::shared_ptr<MuxStream> configured;
  bool onQueue = false;
  auto s = computer->openStreamConfigured(MuxEndpoint::livenessProbe(), [&](const auto& st) {
    configured = st;
    onQueue = computer->queue()->isCurrent();
  });
  EXPECT_EQ(configured, s);
  EXPECT_TRUE(onQueue);
  EXPECT_EQ(phone.next()->type, MuxFrameType::syn);
}

TEST_F(ConduitContract, TwoSendsThenFinArriveInOrderAlsoWhenWaitingForWindow) {
  auto s = openAcked(10);
  std::atomic<int> done{0};
  computer->send(s, Bytes(6, 1), [&] { ++done; });
  computer->send(s, Bytes(6, 2), [&] { ++done; });  // fills the window's last 4 bytes, 2 wait
  computer->sendFin(s);
  auto first = phone.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->payload, Bytes(6, 1));
  auto part = phone.next();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->payload, Bytes(4, 2));
  // Frames leave in order: a stream opened now shows what was sent before it.
  const auto marker = computer->openStream(MuxEndpoint::ipv4({127, 0, 0, 1}, 9));
  const auto next = phone.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, MuxFrameType::syn) << "nothing more until credit comes";
  Bytes credit;
  appendBE32(credit, 2);
  phone.write(MuxFrame::encode(MuxFrameType::windowUpdate, s->streamID(), credit));
  auto rest = phone.next();
  auto fin = phone.next();
  ASSERT_TRUE(rest && fin);
  EXPECT_EQ(rest->payload, Bytes(2, 2));
  EXPECT_EQ(fin->type, MuxFrameType::fin);
  // Each completion runs once its frame is written, which the phone may see first.
  EXPECT_TRUE(testsupport::waitUntil([&] { return done.load() == 2; }));
}

// Many frames leave in one gathered write, each from its own buffer. More than the sockets
// hold is queued before the phone reads, so writes end part-way through a frame and must
// resume at the right byte.
TEST_F(ConduitContract, FramesQueuedFasterThanThePhoneReadsArriveWholeAndInOrder) {
  auto s = openAcked(0x400000);
  const std::size_t sizes[] = {65535, 1, 0, 7, 65535, 30000, 65534, 8, 65535};
  std::vector<Bytes> sent;
  for (int round = 0; round < 10; ++round) {
    for (const std::size_t n : sizes) {
      Bytes payload(n);
      for (std::size_t i = 0; i < n; ++i)
        payload[i] = static_cast<std::uint8_t>(i * 7 + sent.size());
      sent.push_back(payload);
    }
  }
  std::atomic<std::size_t> done{0};
  for (const auto& payload : sent) computer->send(s, payload, [&] { ++done; });
  // The carrier's writer is now blocked on a full socket with frames left over.
  EXPECT_TRUE(testsupport::waitUntil([&] { return done.load() > 0; }));
  EXPECT_LT(done.load(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto frame = phone.next();
    ASSERT_TRUE(frame) << "frame " << i;
    EXPECT_EQ(frame->type, MuxFrameType::data);
    EXPECT_EQ(frame->streamID, s->streamID());
    ASSERT_EQ(frame->payload, sent[i]) << "frame " << i;
  }
  EXPECT_TRUE(testsupport::waitUntil([&] { return done.load() == sent.size(); }));
}

TEST_F(ConduitContract, AfterThePipeEnds) {
  auto s = openAcked(1000);
  std::atomic<int> closes{0};
  withChannel(*computer, [&](MuxChannel*) { s->setOnClose([&] { ++closes; }); });
  phone.fd.reset();
  ASSERT_TRUE(testsupport::waitUntil([&] { return !ready(*computer); }));
  EXPECT_EQ(closes.load(), 1);
  bool configured = false;
  EXPECT_EQ(computer->openStreamConfigured(MuxEndpoint::livenessProbe(),
                                           [&](const auto&) { configured = true; }),
            nullptr);
  EXPECT_FALSE(configured);
  std::atomic<int> done{0};
  computer->send(s, Bytes(3), [&] { ++done; });
  withChannel(*computer, [](MuxChannel* ch) { EXPECT_EQ(ch, nullptr); });
  EXPECT_EQ(done.load(), 1) << "the completion runs once, at once";
}

TEST_F(ConduitContract, ResetOfAClosedStreamSendsNothing) {
  auto s = openAcked(1000);
  phone.write(MuxFrame::encode(MuxFrameType::rst, s->streamID(), {}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return s->state() == MuxStreamState::closed; }));
  computer->reset(s);
  computer->send(s, Bytes(1));
  // Frames leave in order: a stream opened now shows what was sent before it.
  const auto marker = computer->openStream(MuxEndpoint::ipv4({127, 0, 0, 1}, 9));
  const auto next = phone.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, MuxFrameType::syn);
  EXPECT_EQ(next->streamID, marker->streamID());
}

TEST_F(ConduitContract, StreamsThePhoneOpensAreReset) {
  Bytes syn = MuxEndpoint::ipv4({1, 1, 1, 1}, 1).encode();
  phone.write(MuxFrame::encode(MuxFrameType::syn, 2, syn));
  auto rst = phone.next();
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->type, MuxFrameType::rst);
  EXPECT_EQ(rst->streamID, 2u);
  EXPECT_TRUE(log.waitFor("unexpected inbound SYN streamID=2 (Mac side initiates)"));
}

}  // namespace
