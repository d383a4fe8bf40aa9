// The test peer against a computer-side channel over a socketpair or TCP, with real TCP and UDP
// servers on loopback as the destinations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/transport/MuxClient.h"
#include "platform/Process.h"
#include "tests/peer/CarrierSide.h"
#include "tests/peer/PairingCode.h"
#include "tests/peer/TestPeer.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

using namespace velmora;
using namespace velmora::testpeer;
using namespace std::chrono_literals;

namespace {

using testsupport::boundPort;
using testsupport::waitUntil;

UniqueFd listenTcp() {
  return testsupport::listenLoopbackTcp();
}

// A failed connect marks the test as failed but still returns the empty descriptor: ASSERT_TRUE
// cannot be used in a function that returns a value.
UniqueFd connectTcp(std::uint16_t port) {
  UniqueFd fd = testsupport::connectLoopbackTcp(port);
  EXPECT_TRUE(fd);
  return fd;
}

// Echoes each connection until its EOF, then closes it.
class TcpEcho {
 public:
  TcpEcho() : listener_(listenTcp()), port_(boundPort(listener_.get())) {
    // Started in the constructor body, when the mutex, the lists and the counter declared after
    // thread_ already exist; the accept loop uses them.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mutex_);
        conns_.push_back(c);
        workers_.emplace_back([this, c] { echo(c); });
      }
    });
  }
  ~TcpEcho() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    // The order matters. The listener's shutdown makes accept4 fail, and joining the accept thread
    // means no more workers can be added. Only then are the connections shut down, which wakes
    // workers blocked in read, and the workers joined. Joining them first could wait forever on a
    // client that stays connected.
    thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }
  int ended() const { return ended_.load(); }

 private:
  void echo(int c) {
    std::vector<char> buf(65536);
    for (;;) {
      const ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      // send may take only part of the buffer, so the loop goes on from off until the n bytes just
      // read are out.
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    ::shutdown(c, SHUT_WR);
    // Counted when the read loop is over, whether by EOF or by an error, so a test can use ended()
    // to see that the peer let go of its target connection.
    ++ended_;
  }
  UniqueFd listener_;
  std::uint16_t port_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::atomic<int> ended_{0};
};

// Returns each datagram to its sender from one thread. The thread polls for 20 ms at a time rather
// than blocking in recvfrom, so it notices stop_ soon after the destructor sets it and the join
// does not hang.
class UdpEcho {
 public:
  UdpEcho() : fd_(testsupport::bindLoopbackUdp()) {
    EXPECT_TRUE(fd_);
    port_ = boundPort(fd_.get());
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        // Zero is a valid length here: an empty datagram is echoed as well, unlike a TCP read,
        // where 0 means EOF.
        if (n >= 0) {
          ::sendto(fd_.get(), buf.data(), static_cast<size_t>(n), 0,
                   reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What a stream delivered, collected from the conduit's queue.
// Shared with the stream's callbacks, which may run after the test has moved on.
struct Inbox : std::enable_shared_from_this<Inbox> {
  std::mutex mutex;
  Bytes bytes;
  // One entry for each onData call, so datagram tests can check that frame boundaries were kept
  // and not just the total number of bytes.
  std::vector<std::size_t> frames;
  std::atomic<int> closes{0}, peerFins{0};

  // Each callback holds a shared_ptr to the inbox, so the inbox lives as long as the stream keeps
  // its callbacks. It must already be owned by a shared_ptr, or shared_from_this() throws.
  void attach(const std::shared_ptr<MuxStream>& s) {
    s->setOnData([self = shared_from_this()](Bytes b) {
      std::lock_guard lock(self->mutex);
      self->frames.push_back(b.size());
      self->bytes.insert(self->bytes.end(), b.begin(), b.end());
    });
    s->setOnClose([self = shared_from_this()] { ++self->closes; });
    s->setOnPeerFin([self = shared_from_this()] { ++self->peerFins; });
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return bytes.size();
  }
  std::string text() {
    std::lock_guard lock(mutex);
    return std::string(bytes.begin(), bytes.end());
  }
};

MuxEndpoint local(std::uint16_t port) {
  return MuxEndpoint::ipv4({127, 0, 0, 1}, port);
}

// Gives each test a fresh peer, with counters at zero, joined to one computer-side carrier by a
// socket pair. The carrier is declared after the peer, so the fixture's reference to it is dropped
// before the peer is destroyed.
struct PeerPair : ::testing::Test {
  TestPeer peer;
  std::shared_ptr<MuxFDCarrier> computer;

  // Replaces the current carrier, so a test that wants another channel type or a new channel
  // closes the old one first and then calls this again. The peer and its counters carry on across
  // the change.
  void connect(MuxChannelType type = MuxChannelType::tcp) {
    auto [computerEnd, phoneEnd] = socketPair();
    computer = carrierOver(std::move(computerEnd), type);
    peer.serve(std::move(phoneEnd), type);
  }
  void SetUp() override { connect(); }
  void TearDown() override {
    if (computer) close(*computer);
  }
  std::shared_ptr<MuxStream> open(const MuxEndpoint& to, const std::shared_ptr<Inbox>& inbox) {
    // The callbacks are attached through the configuring function and not on the returned stream,
    // because an answer could arrive on the queue before a later attach.
    return computer->openStreamConfigured(to, [&](const auto& s) { inbox->attach(s); });
  }
  // True for a closed stream as well as an open one, so a test that needs an open stream must
  // check the state afterwards.
  static bool settled(const std::shared_ptr<MuxStream>& s) {
    return s->state() != MuxStreamState::opening;
  }
};

// Gives tests outside the fixture, such as the datagram listener's, the same check.
bool settled(const std::shared_ptr<MuxStream>& s) {
  return PeerPair::settled(s);
}

// Sends a datagram of each size on a stream to an echo and waits for each to come back
// whole before the next: loopback keeps datagrams, but the order of two in flight is
// the kernel's business.
bool echoOneByOne(MuxStreamConduit& computer, const std::shared_ptr<MuxStream>& s, Inbox& inbox,
                  const std::vector<std::size_t>& sizes) {
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    computer.send(s, Bytes(sizes[i], static_cast<std::uint8_t>(i)));
    // Counts frames from the start of the inbox, so the inbox must be empty when the function is
    // called. For the second size, i is 1 and the wait ends at two frames.
    const bool back = waitUntil([&] {
      std::lock_guard lock(inbox.mutex);
      return inbox.frames.size() == i + 1;
    });
    if (!back) return false;
  }
  std::lock_guard lock(inbox.mutex);
  EXPECT_EQ(inbox.frames, sizes);
  return inbox.frames == sizes;
}

TEST_F(PeerPair, ProbeStreamGetsTheLine) {
  auto inbox = std::make_shared<Inbox>();
  auto s = open(MuxEndpoint::livenessProbe(), inbox);
  ASSERT_TRUE(s);
  // Waits for the line feed and not for the first bytes, since a stream may deliver the line in
  // pieces.
  ASSERT_TRUE(waitUntil([&] { return inbox->text().find('\n') != std::string::npos; }));
  EXPECT_EQ(inbox->text(), "QX-PROBE velmora-test-peer\n");
  EXPECT_EQ(s->state(), MuxStreamState::open);
  EXPECT_EQ(peer.stats().probes, 1u);
  computer->reset(s);
}

// 8 MiB to a TCP echo server and back, one 32 KiB chunk in flight as the SOCKS5 bridge
// sends; the peer's 256 KiB window makes this computer's side queue and wait for credit.
TEST_F(PeerPair, TcpStreamRelaysBothWaysUnderFlowControl) {
  TcpEcho echo;
  auto inbox = std::make_shared<Inbox>();
  auto s = open(local(echo.port()), inbox);
  ASSERT_TRUE(waitUntil([&] { return settled(s); }));
  ASSERT_EQ(s->state(), MuxStreamState::open);

  // The total must be a multiple of the chunk: 8 MiB is 256 chunks of 32 KiB, so off lands exactly
  // on total and the upload ends. With a remainder, off would step past total and the copy would
  // read beyond the buffer.
  constexpr std::size_t total = 8u << 20, chunk = 32768;
  Bytes sent(total);
  // The bytes depend on their position and neighbouring chunks differ, so two adjacent chunks that
  // change places show up in the comparison.
  for (std::size_t i = 0; i < total; ++i)
    sent[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  // Each send's completion starts the next one, which keeps a single chunk in flight. The calls
  // after the first come from completions, so the function and what it captures by reference must
  // outlive the last send.
  std::function<void(std::size_t)> upload = [&](std::size_t off) {
    if (off == total) return computer->sendFin(s);
    computer->send(s, Bytes(sent.begin() + off, sent.begin() + off + chunk),
                   [&, off] { upload(off + chunk); });
  };
  upload(0);
  // Our FIN goes first, so the echo's FIN ends the stream (onClose, not onPeerFin).
  ASSERT_TRUE(waitUntil([&] { return inbox->closes.load() == 1; }, 60s))
      << "received " << inbox->size();
  EXPECT_TRUE(inbox->bytes == sent);
  EXPECT_EQ(inbox->peerFins.load(), 0);
  // The empty second value is the open failure: this stream opened and then ended normally, unlike
  // a refused one, which also finishes closed but carries a status.
  EXPECT_EQ(s->status(), (MuxStreamStatus{MuxStreamState::closed, std::nullopt}));
  EXPECT_EQ(peer.stats().bytesToTargets, total);
  EXPECT_EQ(peer.stats().bytesFromTargets, total);
}

TEST_F(PeerPair, ComputerResetClosesTheTargetConnection) {
  TcpEcho echo;
  auto inbox = std::make_shared<Inbox>();
  auto s = open(local(echo.port()), inbox);
  ASSERT_TRUE(waitUntil([&] { return settled(s); }));
  computer->send(s, Bytes{'h', 'i'});
  // Having both bytes back proves that the target connection is up and relaying, so the reset acts
  // on a live relay and not on a dial still in progress.
  ASSERT_TRUE(waitUntil([&] { return inbox->size() == 2; }));
  computer->reset(s);
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; }));
}

TEST_F(PeerPair, DialOutcomes) {
  TcpEcho echo;
  const auto refusing = testsupport::refusingPort();
  const std::uint16_t closedPort = refusing.port;
  struct Case {
    const char* name;
    MuxEndpoint to;
    MuxStreamStatus status;
  };
  // Both states count as settled, so the expected status tells them apart: an open stream has no
  // failure, while a refused one is closed and says why.
  const Case cases[] = {
      {"open", local(echo.port()), {MuxStreamState::open, std::nullopt}},
      {"byName",
       *MuxEndpoint::domain("localhost", echo.port()),
       {MuxStreamState::open, std::nullopt}},
      {"refused", local(closedPort), {MuxStreamState::closed, MuxSynAckStatus::connectionRefused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbox = std::make_shared<Inbox>();
    auto s = open(c.to, inbox);
    ASSERT_TRUE(waitUntil([&] { return settled(s); }));
    EXPECT_EQ(s->status(), c.status);
    // Only the refused stream is expected to close by itself; the open ones stay up until the
    // reset below.
    if (c.status.openFailure) {
      EXPECT_TRUE(waitUntil([&] { return inbox->closes.load() == 1; }));
    }
    computer->reset(s);
  }
}

// A stream answered after the probe stream behind it has its line can be judged: the pipe
// is ordered, so the peer has handled the first SYN by then.
TEST_F(PeerPair, Misbehaviours) {
  struct Case {
    const char* name;
    PeerBehaviour behaviour;
    MuxStreamStatus expected;
    bool channelFails = false;
  };
  PeerBehaviour never, reset, bad;
  never.neverAnswer = true;
  reset.resetStreams = true;
  bad.badFrame = true;
  // The three outcomes differ in reach. No answer leaves the stream opening, a reset closes it
  // without a failure status, and a bad frame fails the whole channel while the stream's own
  // status still reads opening.
  const Case cases[] = {
      {"neverAnswer", never, {MuxStreamState::opening, std::nullopt}},
      {"resetStreams", reset, {MuxStreamState::closed, std::nullopt}},
      {"badFrame", bad, {MuxStreamState::opening, std::nullopt}, true},
  };
  TcpEcho echo;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new channel, because the bad frame ends the one it arrives on. The first
    // pass closes the carrier that SetUp made.
    close(*computer);
    connect();
    peer.setBehaviour(c.behaviour);
    auto inbox = std::make_shared<Inbox>(), probe = std::make_shared<Inbox>();
    // The peer outlives the cases, so its SYN count keeps growing and has to be compared with the
    // value before this stream.
    const auto synsBefore = peer.stats().syns;
    auto s = open(local(echo.port()), inbox);
    // The default behaviour returns only after this SYN is counted. Restoring it sooner could let
    // the stream under test get a normal answer; leaving it in place would spoil the probe that
    // follows.
    ASSERT_TRUE(waitUntil([&] { return peer.stats().syns == synsBefore + 1; }));
    peer.setBehaviour({});
    if (c.channelFails) {
      // The probe used in the other branch cannot serve here, since the channel it would travel on
      // is gone. The failed state is the signal instead.
      ASSERT_TRUE(waitUntil([&] { return !ready(*computer); }));
      EXPECT_EQ(channelError(*computer), MuxFrameDecodeError::unsupportedVersion(2));
      EXPECT_TRUE(waitUntil([&] { return inbox->closes.load() == 1; }))
          << "a failed channel closes its streams";
    } else {
      auto p = open(MuxEndpoint::livenessProbe(), probe);
      ASSERT_TRUE(waitUntil([&] { return probe->text().find('\n') != std::string::npos; }));
    }
    EXPECT_EQ(s->status(), c.expected);
  }
}

TEST_F(PeerPair, LateAnswer) {
  PeerBehaviour late;
  late.answerDelay = 300ms;
  peer.setBehaviour(late);
  auto inbox = std::make_shared<Inbox>();
  // Taken before the SYN can leave, so the measured time covers the whole delay. Only a lower
  // bound is checked, as a busy machine can make the answer later but not earlier.
  const auto start = std::chrono::steady_clock::now();
  auto s = open(MuxEndpoint::livenessProbe(), inbox);
  ASSERT_TRUE(waitUntil([&] { return settled(s); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(s->state(), MuxStreamState::open);
}

TEST_F(PeerPair, UdpChannelRelaysDatagramsOneToOne) {
  // SetUp has already connected a TCP channel, which has to make way for the UDP one.
  close(*computer);
  connect(MuxChannelType::udp);
  UdpEcho echo;
  auto inbox = std::make_shared<Inbox>();
  auto s = open(local(echo.port()), inbox);
  ASSERT_TRUE(waitUntil([&] { return settled(s); }));
  ASSERT_EQ(s->state(), MuxStreamState::open);
  // From a single byte to 60000, which still fits in one UDP datagram over IPv4. Each must come
  // back as one frame of its own size, giving four datagrams in each direction.
  const std::vector<std::size_t> sizes = {1, 1000, 60000, 0x2F};
  ASSERT_TRUE(echoOneByOne(*computer, s, *inbox, sizes));
  EXPECT_EQ(peer.stats().datagramsToTargets, sizes.size());
  EXPECT_EQ(peer.stats().datagramsFromTargets, sizes.size());
}

TEST_F(PeerPair, PhoneGoingAwayEndsTheComputersChannel) {
  TcpEcho echo;
  auto a = std::make_shared<Inbox>(), b = std::make_shared<Inbox>();
  auto s1 = open(local(echo.port()), a);
  auto s2 = open(MuxEndpoint::livenessProbe(), b);
  ASSERT_TRUE(waitUntil([&] { return settled(s1) && settled(s2); }));
  peer.closeChannels();
  ASSERT_TRUE(waitUntil([&] { return !ready(*computer); }));
  // These two are checked without waiting, so they rely on the channel having closed its streams
  // by the time ready() turns false.
  EXPECT_EQ(a->closes.load(), 1);
  EXPECT_EQ(b->closes.load(), 1);
  // An ended carrier gives no stream at all, rather than one that closes later.
  EXPECT_EQ(computer->openStream(MuxEndpoint::livenessProbe()), nullptr);
  EXPECT_TRUE(waitUntil([&] { return echo.ended() == 1; })) << "the target is closed too";
  EXPECT_EQ(peer.openChannels(), 0u);
}

TEST(PeerListen, ChannelPerAcceptedConnection) {
  TestPeer peer;
  auto port = peer.listen("127.0.0.1", 0, MuxChannelType::tcp);
  ASSERT_TRUE(port.ok());
  std::vector<std::shared_ptr<MuxFDCarrier>> macs;
  // Both connections are made before either is used, so the second channel must work while the
  // first is still connected or has just been closed.
  for (int i = 0; i < 2; ++i) macs.push_back(carrierOver(connectTcp(*port), MuxChannelType::tcp));
  for (auto& computer : macs) {
    auto inbox = std::make_shared<Inbox>();
    auto s = computer->openStreamConfigured(MuxEndpoint::livenessProbe(),
                                            [&](const auto& st) { inbox->attach(st); });
    ASSERT_TRUE(waitUntil([&] { return inbox->text().find('\n') != std::string::npos; }));
    close(*computer);
  }
  // Counts channels served so far, so the two already closed are still included.
  EXPECT_EQ(peer.stats().channels, 2u);
}

TEST(PeerListenDatagrams, AChannelPerRemoteWithAFramePerDatagram) {
  TestPeer peer;
  auto port = peer.listenDatagrams("127.0.0.1", 0, MuxChannelType::udp);
  ASSERT_TRUE(port.ok());
  UdpEcho echo;
  for (int remote = 0; remote < 2; ++remote) {
    SCOPED_TRACE(remote);
    auto computer = MuxClient::create(MuxChannelType::udp, {"127.0.0.1", *port},
                                      NetworkParameters::udp(), [](const std::string&) {});
    std::atomic<bool> ready{false};
    // Set before start(), so the change to ready cannot be missed.
    computer->setOnStateChange([&](const MuxTransportState& s) {
      if (s.kind == MuxTransportState::Kind::ready) ready = true;
    });
    computer->start();
    ASSERT_TRUE(waitUntil([&] { return ready.load(); }));
    auto inbox = std::make_shared<Inbox>();
    auto s = computer->openStreamConfigured(local(echo.port()),
                                            [&](const auto& st) { inbox->attach(st); });
    ASSERT_TRUE(s);
    ASSERT_TRUE(waitUntil([&] { return settled(s); }));
    ASSERT_EQ(s->state(), MuxStreamState::open);
    ASSERT_TRUE(echoOneByOne(*computer, s, *inbox, {1, 1000, 60000}));
    computer->cancel();
  }
  // Two clients in turn must give two channels: a count of one would mean the second had been
  // joined to the first one's flow.
  EXPECT_EQ(peer.stats().channels, 2u);
}

TEST(PeerDial, SendsTheTokenFirst) {
  TestPeer peer;
  auto listener = listenTcp();
  Bytes token(16);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_TRUE(peer.dial("127.0.0.1", boundPort(listener.get()), MuxChannelType::tcp, token).ok());
  // Accepting after the dial works because the kernel completes the connection and queues it on
  // the listener.
  UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(conn);
  Bytes first(16);
  // MSG_WAITALL is needed because a stream may hand over the token in parts. Asking for exactly 16
  // bytes leaves whatever follows in the socket for the carrier created next.
  ASSERT_EQ(::recv(conn.get(), first.data(), first.size(), MSG_WAITALL), 16);
  EXPECT_EQ(first, token);
  auto computer = carrierOver(std::move(conn), MuxChannelType::tcp);
  auto inbox = std::make_shared<Inbox>();
  computer->openStreamConfigured(MuxEndpoint::livenessProbe(),
                                 [&](const auto& s) { inbox->attach(s); });
  ASSERT_TRUE(waitUntil([&] { return inbox->text().find('\n') != std::string::npos; }));
  close(*computer);
}

TEST(PairingCodeText, Parse) {
  struct Case {
    const char* text;
    bool ok;
    std::uint16_t t = 0, u = 0;
    std::vector<std::string> addresses{};
  };
  // The good token is 22 characters, or 132 bits: the 16 bytes 0 to 15 and 4 bits over. The
  // rejected codes have, in order, another version, no u port, port 0, a port above 65535, a
  // 20-character token that makes 15 bytes, and a plus sign, which base64url does not use.
  const Case cases[] = {
      {"velmora-hotspot:1;t=50000;u=50001;k=AAECAwQFBgcICQoLDA0ODw;a=172.20.10.2,fe80::1",
       true,
       50000,
       50001,
       {"172.20.10.2", "fe80::1"}},
      {"velmora-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0ODw;a=", true, 1, 2},
      {"velmora-hotspot:2;t=1;u=2;k=AAECAwQFBgcICQoLDA0ODw;a=", false},
      {"velmora-hotspot:1;t=1;k=AAECAwQFBgcICQoLDA0ODw;a=", false},
      {"velmora-hotspot:1;t=0;u=2;k=AAECAwQFBgcICQoLDA0ODw;a=", false},
      {"velmora-hotspot:1;t=1;u=70000;k=AAECAwQFBgcICQoLDA0ODw;a=", false},
      {"velmora-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0O;a=", false},  // 15 bytes
      {"velmora-hotspot:1;t=1;u=2;k=AAECAwQFBgcICQoLDA0OD+;a=", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto code = parsePairingCode(c.text);
    ASSERT_EQ(code.has_value(), c.ok);
    if (!code) continue;
    EXPECT_EQ(code->tcpPort, c.t);
    EXPECT_EQ(code->udpPort, c.u);
    Bytes expected(16);
    for (std::size_t i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(code->token, expected);
    EXPECT_EQ(code->addresses, c.addresses);
  }
}

// The executable, as scripts run it: listen mode, and dialling in from a pairing code.
struct PeerExecutable : ::testing::Test {
  const testsupport::TempDir folder;
  const std::string& dir = folder.path();
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  // Reads the whole file afresh on each call and gives an empty string while it does not exist, so
  // it can be polled before the child has written anything.
  std::string readLog(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(PeerExecutable, ListensAndAnswersTheProbe) {
  const std::string log = dir + "/peer.log";
  auto child = ChildProcess::start(
      {VELMORA_TEST_PEER_PATH, "--tcp-listen", "127.0.0.1:0", "--probe-line", "QX-PROBE exe"}, log);
  ASSERT_TRUE(child);
  std::uint16_t port = 0;
  ASSERT_TRUE(waitUntil([&] {
    const std::string text = readLog(log);
    const auto at = text.find("listening tcp 127.0.0.1:");
    // The line feed must be there too, or a half-written line could yield a port with its last
    // digits missing.
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
    // The text searched for is 24 characters long, so the port starts right after its colon, and
    // stoi stops at the line feed.
    port = static_cast<std::uint16_t>(std::stoi(text.substr(at + 24)));
    return true;
  }));
  auto computer = carrierOver(connectTcp(port), MuxChannelType::tcp);
  auto inbox = std::make_shared<Inbox>();
  computer->openStreamConfigured(MuxEndpoint::livenessProbe(),
                                 [&](const auto& s) { inbox->attach(s); });
  ASSERT_TRUE(waitUntil([&] { return inbox->text().find('\n') != std::string::npos; }));
  EXPECT_EQ(inbox->text(), "QX-PROBE exe\n");
  close(*computer);
  const int status = child->stop();
  // The child must exit by itself with code 0 when stopped; being killed by a signal fails the
  // check.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PeerExecutable, DialsBothChannelsFromAPairingCode) {
  // Both listeners are TCP: the u port is also reached by a stream connection here, and the same
  // token is expected first on each.
  auto tcpListener = listenTcp(), udpListener = listenTcp();
  const std::string code = "velmora-hotspot:1;t=" + std::to_string(boundPort(tcpListener.get())) +
                           ";u=" + std::to_string(boundPort(udpListener.get())) +
                           ";k=AAECAwQFBgcICQoLDA0ODw;a=127.0.0.1";
  auto child = ChildProcess::start({VELMORA_TEST_PEER_PATH, "--pairing-code", code}, dir + "/log");
  ASSERT_TRUE(child);
  Bytes expected(16);
  for (std::size_t i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(i);
  // The accept order need not match the order of dialling, since each connection waits in its own
  // listener's queue.
  for (int fd : {tcpListener.get(), udpListener.get()}) {
    UniqueFd conn(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    Bytes first(16);
    ASSERT_EQ(::recv(conn.get(), first.data(), 16, MSG_WAITALL), 16);
    EXPECT_EQ(first, expected);
  }
  child->stop();
}

// Only lo exists in a private namespace, so a dial elsewhere fails at once without a
// packet leaving.
TEST(PeerRoot, UnreachableDestination) {
  // Comes before the peer and the sockets are made, because a thread inherits its creator's
  // network namespace and a socket stays in the one where it was created.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  TestPeer peer;
  auto [computerEnd, phoneEnd] = socketPair();
  auto computer = carrierOver(std::move(computerEnd), MuxChannelType::tcp);
  peer.serve(std::move(phoneEnd), MuxChannelType::tcp);
  auto s = computer->openStream(MuxEndpoint::ipv4({192, 0, 2, 1}, 80));
  ASSERT_TRUE(waitUntil([&] { return s->state() != MuxStreamState::opening; }));
  EXPECT_EQ(s->status(),
            (MuxStreamStatus{MuxStreamState::closed, MuxSynAckStatus::hostUnreachable}));
  close(*computer);
}

}  // namespace
