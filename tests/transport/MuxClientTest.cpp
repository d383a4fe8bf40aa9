/*
 * Drives the channel client over real loopback sockets while the test plays the phone: dialled by
 * the client over TCP, dialling in with a pairing token, or exchanging UDP datagrams; the
 * port-remembering listener is tested beside them. The client works on its own serial queue, so
 * results are observed through captured log lines and reported states, polled with waitUntil.
 * Deadlines, retries and log bursts run on a ManualClock that moves only when a test advances it.
 * The usual order is therefore to wait for an event, advance the clock, then call sync with an
 * empty body, which returns once the work queued before it has run.
 */
#include "app/transport/MuxClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "app/transport/StablePortListener.h"
#include "platform/Listener.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportFixture.h"

namespace velmora {
namespace {

// A loopback listener that hands every connection to `client` as a hotspot dial-in.
struct DialInListener {
  // Port 0 lets the kernel choose, so the real port is known only once the listener is up. Callers
  // go through ready() before they dereference listener->port().
  explicit DialInListener(const std::shared_ptr<MuxClient>& client) {
    NetworkParameters p;
    p.requiredLocalEndpoint = NetworkEndpoint{"127.0.0.1", 0};
    listener = Listener::create(p).value();
    // The handler captures its own copies of the client pointer and the token, so it does not
    // refer back to this struct if a connection arrives while the struct is being destroyed.
    listener->setNewConnectionHandler([client, token = token](std::shared_ptr<Connection> c) {
      client->acceptDialIn(std::move(c), token);
    });
    listener->start(queue);
  }
  ~DialInListener() { listener->cancel(); }
  bool ready() const {
    return waitUntil([&] { return listener->port().has_value(); });
  }
  std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.listener");
  HotspotPairing::Token token = HotspotPairing::makeToken();
  std::shared_ptr<Listener> listener;
};

// A TCP connection to 127.0.0.1:port from the loopback address `from`.
UniqueFd connectFrom(const std::string& from, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in local{};
  // sin_port stays 0 from the zero initialisation, so bind() fixes only the source address and the
  // kernel picks the port.
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  const sockaddr_in remote = testsupport::loopbackAddress(port);
  // bind() has to come before connect(), which would otherwise choose the source address itself.
  // Any 127.x.x.x address works on Linux loopback without being configured, which lets one test
  // pose as many phones.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    return UniqueFd();
  }
  return fd;
}

// A tcp-kind dial-out client to a scripted phone, with its log and its reported states.
struct DialOut {
  testing::ScriptedPhone phone;
  testing::LogCapture log;
  StateLog states;
  // Declared last because its initialiser uses the three members above: the phone's port, the
  // log's sink and the states' sink. Members are initialised in declaration order, so moving it up
  // would read them before they exist.
  std::shared_ptr<MuxClient> client = [this] {
    auto c = MuxClient::create(MuxChannelType::tcp, {"127.0.0.1", phone.port()},
                               NetworkParameters::tcp(), log.sink());
    c->setOnStateChange(states.sink());
    return c;
  }();
};

// Checks states by position in one growing list: connecting, ready, cancelled for the first
// connection, then connecting and ready for the second. An extra report at any earlier step would
// shift the later indices and fail the test.
TEST(MuxClient, DialOutStartsOnceAndDialsAgainAfterCancel) {
  DialOut d;
  auto& phone = d.phone;
  auto& log = d.log;
  auto& states = d.states;
  auto& client = d.client;
  client->start();
  // The repeated start must add nothing: index 2 is later found to be the cancelled of the phone's
  // close, not a second connecting.
  client->start();
  ASSERT_TRUE(waitUntil([&] { return states.states().size() >= 2; }));
  EXPECT_EQ(states.states()[0], State::connecting());
  EXPECT_EQ(states.states()[1], State::ready());
  const auto ready =
      log.findPrefix("channel transport ready to 127.0.0.1:" + std::to_string(phone.port()));
  ASSERT_TRUE(ready);
  // The path is known by the time the connection is ready, and it is logged first.
  const auto path =
      log.findPrefix("channel transport path: satisfied, interface: lo, local: 127.0.0.1:");
  ASSERT_TRUE(path);
  EXPECT_LT(*path, *ready);
  auto stream = client->openStream(*MuxEndpoint::domain("a.test", 80));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(phone.waitFrames(1));
  EXPECT_EQ(phone.frames()[0].type, MuxFrameType::syn);
  // A clean close by the phone ends in cancelled, without a "recv ended" line.
  phone.close();
  ASSERT_TRUE(waitUntil([&] { return states.states().size() >= 3; }));
  EXPECT_EQ(states.states()[2], State::cancelled());
  // rfind with position 0 can match only at the very beginning, so it is a prefix test; npos means
  // the line does not begin that way.
  for (const auto& l : log.lines()) EXPECT_EQ(l.rfind("recv ended", 0), std::string::npos);
  client->start();
  ASSERT_TRUE(waitUntil([&] { return states.states().size() >= 5; }));
  EXPECT_EQ(states.states()[3], State::connecting());
  EXPECT_EQ(states.states()[4], State::ready());
  client->cancel();
  client->cancel();
  // Five states were reported before the two cancel calls, so this waits for two more. Only the
  // last of them is checked.
  ASSERT_TRUE(waitUntil([&] { return states.states().size() >= 7; }));
  EXPECT_EQ(states.states()[6], State::cancelled());
}

// Every channel numbers its streams from 1 again, so a stream of the connection before
// shares its ID with one of the current connection.
TEST(MuxClient, AStreamOfAnEarlierConnectionLeavesTheCurrentOneAlone) {
  DialOut d;
  d.client->start();
  // The counts are cumulative over both connections: 2 once the first is ready, 3 after the phone
  // closes it, 5 once the second is ready.
  ASSERT_TRUE(d.states.waitCount(2));
  auto earlier = testing::openAnswered(*d.client, d.phone, 65536);
  ASSERT_TRUE(earlier && earlier->state() == MuxStreamState::open);
  d.phone.close();
  ASSERT_TRUE(d.states.waitCount(3));
  d.client->start();
  ASSERT_TRUE(d.states.waitCount(5));
  ASSERT_EQ(d.states.states()[4], State::ready());
  auto current = d.client->openStream(*MuxEndpoint::domain("b.test", 80));
  ASSERT_TRUE(current);
  // The precondition of the whole test: without equal IDs, a client that looked streams up by ID
  // alone would pass as well.
  ASSERT_EQ(current->streamID(), earlier->streamID());

  // Each of these calls would put a FIN, a reset or data on the current connection under the ID of
  // `current` if the client went by the number instead of the stream object.
  d.client->sendFin(earlier);
  d.client->reset(earlier);
  d.client->send(earlier, Bytes(3, 1));
  // Frames leave in order: the marker's SYN comes after whatever those sent.
  auto marker = d.client->openStream(*MuxEndpoint::domain("c.test", 80));
  ASSERT_TRUE(marker);
  // back() is valid here because the phone's list already holds the SYN of `earlier`. The list
  // spans both connections: index 0 is that SYN, 1 is the SYN of `current`, 2 the marker's, so a
  // stray frame would make the size exceed 3.
  ASSERT_TRUE(waitUntil([&] { return d.phone.frames().back().streamID == marker->streamID(); }));
  const auto frames = d.phone.frames();
  ASSERT_EQ(frames.size(), 3u) << "nothing but the SYNs of the two connections";
  EXPECT_EQ(frames[1].type, MuxFrameType::syn);
  EXPECT_EQ(frames[2].type, MuxFrameType::syn);
  // Still opening because the phone never answered this SYN; a reset applied to the wrong stream
  // would have moved it on. The state is read on the client's queue, where the client changes it.
  EXPECT_EQ(d.client->queue()->sync([&] { return current->state(); }), MuxStreamState::opening);
  d.client->cancel();
}

// A dial-in client on a manual clock behind its listener, with its log and its reported
// states; `dial` plays the phone's side: connect, then send the first bytes.
struct MuxClientDialIn : ::testing::Test {
  // A fatal failure in SetUp keeps the test body from running, so the bodies can dereference the
  // listener's port without checking it.
  void SetUp() override { ASSERT_TRUE(rig.ready()); }
  // With empty `first` the connection is made and stays silent. The caller must keep the returned
  // descriptor, since letting it go closes the phone's side.
  UniqueFd dial(const Bytes& first) {
    UniqueFd fd = testing::connectTcp(*rig.listener->port());
    if (!first.empty()) testing::sendAll(fd.get(), first.data(), first.size());
    return fd;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  testing::LogCapture log;
  StateLog states;
  std::shared_ptr<MuxClient> client = [this] {
    auto c = MuxClient::createDialIn(MuxChannelType::tcp, log.sink(), clock);
    c->setOnStateChange(states.sink());
    return c;
  }();
  // Comes after `client`, which it takes as an argument. Destruction runs in reverse, so the
  // listener is cancelled while the client, the log and the states still exist.
  DialInListener rig{client};
};

TEST_F(MuxClientDialIn, RightTokenPairsAndReplacesTheEarlierConnection) {
  UniqueFd first = dial(rig.token);
  ASSERT_TRUE(waitUntil([&] { return states.states().size() >= 2; }));
  EXPECT_EQ(states.states()[0], State::connecting());
  EXPECT_EQ(states.states()[1], State::ready());
  ASSERT_TRUE(waitUntil([&] {
    for (const auto& l : log.lines()) {
      if (l.rfind("hotspot: iPhone paired from 127.0.0.1:", 0) == 0) return true;
    }
    return false;
  }));
  auto stream = client->openStream(*MuxEndpoint::domain("a.test", 80));
  ASSERT_TRUE(stream);
  // Atomic because the close callback runs outside the test's thread.
  std::atomic<int> closes{0};
  stream->setOnClose([&] { ++closes; });
  // The mux frames follow the token on the same connection.
  std::string syn = testing::readAll(first.get(), MuxFrame::headerBytes);
  EXPECT_EQ(syn.size(), MuxFrame::headerBytes);
  EXPECT_EQ(static_cast<uint8_t>(syn[1]), static_cast<uint8_t>(MuxFrameType::syn));
  // The header holds the payload length as a big-endian 16-bit number at offset 6. Reading exactly
  // that many bytes empties the socket, so the later read of `first` can expect nothing but the
  // end of the stream.
  const size_t payload = readBE16(reinterpret_cast<const uint8_t*>(syn.data()) + 6);
  EXPECT_EQ(testing::readAll(first.get(), payload).size(), payload);
  UniqueFd second = dial(rig.token);
  ASSERT_TRUE(waitUntil([&] { return states.states().size() >= 4; }));
  // A takeover reports connecting and ready again, with no cancelled for the replaced connection
  // in between.
  EXPECT_EQ(states.states()[2], State::connecting());
  EXPECT_EQ(states.states()[3], State::ready());
  EXPECT_TRUE(waitUntil([&] { return closes == 1; }));
  EXPECT_EQ(testing::readAll(first.get()), "");  // the old one was cancelled
  // The token is a secret shared with the phone, so its raw bytes must not turn up in any log
  // line.
  for (const auto& l : log.lines()) {
    EXPECT_EQ(l.find(std::string(rig.token.begin(), rig.token.end())), std::string::npos);
  }
}

TEST_F(MuxClientDialIn, WrongOrShortTokenIsDroppedWithoutStateChange) {
  Bytes wrong = rig.token;
  // One flipped bit in byte 7 leaves the length right, so only a comparison that reaches the
  // middle of the token can tell the two apart.
  wrong[7] ^= 1;
  struct Case {
    const char* name;
    Bytes first;
    bool closeEarly;
  } const cases[] = {{"wrong", wrong, false},
                     {"short", Bytes(rig.token.begin(), rig.token.begin() + 15), true}};
  size_t dropped = 0;
  for (const auto& c : cases) {
    UniqueFd fd = dial(c.first);
    // Ends only the phone's sending direction. The client learns that no sixteenth byte will
    // follow, as the clock stands still and no deadline can help, while the test can still read
    // what the client does with the connection.
    if (c.closeEarly) ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(testing::readAll(fd.get()), "") << c.name;
    ++dropped;
    // The log is never cleared, so the expected number grows with the cases: 1 after "wrong", 2
    // after "short".
    EXPECT_TRUE(waitUntil([&] {
      size_t n = 0;
      for (const auto& l : log.lines()) {
        n += l.rfind("hotspot: dropped a dial-in that didn't carry the pairing token (", 0) == 0;
      }
      return n == dropped;
    })) << c.name;
    // Quiet again: the next drop is written in full.
    clock->advance(BurstLog::defaultWindow);
    client->queue()->sync([] {});
  }
  client->queue()->sync([] {});
  // A dial-in must show the token before the client reports anything, so neither case produced
  // even a connecting.
  EXPECT_TRUE(states.states().empty());
}

TEST_F(MuxClientDialIn, SilentDialInIsDroppedAtItsDeadlineAndWaitingOnesAreCapped) {
  const auto& listener = rig.listener;
  // Each from an address of its own, so that only the overall cap applies.
  std::vector<UniqueFd> silent;
  for (size_t i = 0; i < MuxClient::maxWaitingDialIns; ++i) {
    silent.push_back(connectFrom("127.0.0." + std::to_string(i + 2), *listener->port()));
  }
  ASSERT_TRUE(waitUntil([&] {
    return client->queue()->sync([&] { return client->waitingDialIns(); }) ==
           MuxClient::maxWaitingDialIns;
  }));
  // Two more are dropped at once (each waits for its own close); the second only counts.
  for (size_t i = 0; i < 2; ++i) {
    UniqueFd extra = connectFrom("127.0.0.20" + std::to_string(i), *listener->port());
    EXPECT_EQ(testing::readAll(extra.get()), "");
  }
  client->queue()->sync([] {});
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(
      log.lines()[0].rfind("hotspot: dropped a dial-in, too many waiting to pair (127.0.0.200:", 0),
      0u)
      << log.lines()[0];
  // One millisecond short of the deadline every slot must still be taken; the single millisecond
  // that follows must free them all. This pins the boundary without any real waiting.
  clock->advance(MuxClient::dialInDeadline - 1ms);
  client->queue()->sync([] {});
  EXPECT_EQ(client->queue()->sync([&] { return client->waitingDialIns(); }),
            MuxClient::maxWaitingDialIns);
  clock->advance(1ms);
  client->queue()->sync([] {});
  EXPECT_EQ(client->queue()->sync([&] { return client->waitingDialIns(); }), 0u);
  for (auto& fd : silent) EXPECT_EQ(testing::readAll(fd.get()), "");
  // The deadline and the burst window end together: the count of the cap's drops, and the
  // first of the eight deadline drops in full.
  client->queue()->sync([] {});
  const auto lines = log.lines();
  // Two connections hit the cap and the first was written in full, which leaves a count of 1.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "hotspot: dropped a dial-in, too many waiting to pair: 1 more within 10s "
                       "of the first"),
            1);
  // Which silent connection is dropped first is not fixed, so the prefix stops before the last
  // part of the address. Of the eight drops one is named here, and the other 7 appear as a count
  // once the next window closes.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.rfind(
                                       "hotspot: dropped a dial-in that didn't carry the "
                                       "pairing token (127.0.0.",
                                       0) == 0;
                          }),
            1);
  clock->advance(BurstLog::defaultWindow);
  client->queue()->sync([] {});
  EXPECT_TRUE(log.contains(
      "hotspot: dropped a dial-in that didn't carry the pairing token: 7 more within 10s of the "
      "first"));
}

// A phone that floods SYNs: every one is reset, one line names the first, and a count line
// the rest once the window has passed; a lone SYN after quiet is named again.
TEST_F(MuxClientDialIn, APhoneFloodingSynsIsLoggedOnceWithACount) {
  UniqueFd phone = testing::connectTcp(*rig.listener->port());
  ASSERT_TRUE(testing::sendAll(phone.get(), rig.token.data(), rig.token.size()));
  ASSERT_TRUE(
      waitUntil([&] { return log.findPrefix("hotspot: iPhone paired from ").has_value(); }));

  // Sends `n` SYNs in one buffer, with IDs two apart: sendSyns(2, 500) uses 2, 4, up to 1000. The
  // ASSERTs inside leave only the lambda, which must return void for them to compile.
  const auto sendSyns = [&](uint32_t first, size_t n) {
    Bytes frames;
    for (size_t i = 0; i < n; ++i) {
      const Bytes syn = MuxFrame::encode(MuxFrameType::syn, first + 2 * static_cast<uint32_t>(i),
                                         MuxEndpoint::ipv4({127, 0, 0, 1}, 80).encode());
      frames.insert(frames.end(), syn.begin(), syn.end());
    }
    ASSERT_TRUE(testing::sendAll(phone.get(), frames.data(), frames.size()));
    // An RST answers each, so all of them were handled.
    EXPECT_EQ(testing::readAll(phone.get(), n * MuxFrame::headerBytes).size(),
              n * MuxFrame::headerBytes);
    client->queue()->sync([] {});
  };
  const auto synLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.rfind("unexpected inbound SYN", 0) == 0) out.push_back(l);
    }
    return out;
  };
  constexpr size_t flood = 500;
  sendSyns(2, flood);
  // Still inside the window: the first SYN is named and the other 499 are only counted, so there
  // is one line until the clock moves.
  EXPECT_EQ(synLines(),
            std::vector<std::string>{"unexpected inbound SYN streamID=2 (Mac side initiates)"});
  clock->advance(BurstLog::defaultWindow);
  client->queue()->sync([] {});
  EXPECT_EQ(synLines(),
            (std::vector<std::string>{"unexpected inbound SYN streamID=2 (Mac side initiates)",
                                      "unexpected inbound SYN: 499 more within 10s of the first"}));
  // The window has closed and a quiet minute passes, so the next SYN begins a new burst and is
  // named in full instead of being added to a count.
  clock->advance(1min);
  sendSyns(5000, 1);
  EXPECT_EQ(synLines().back(), "unexpected inbound SYN streamID=5000 (Mac side initiates)");
  EXPECT_EQ(synLines().size(), 3u);
}

TEST_F(MuxClientDialIn, OneAddressHoldsAtMostTwoWaitingSlots) {
  const auto& token = rig.token;
  const auto& listener = rig.listener;
  std::vector<UniqueFd> fromOne;
  // One connection more than an address may hold. The total stays below the overall cap, so the
  // drop can only come from the limit per address.
  for (size_t i = 0; i < MuxClient::maxWaitingDialInsPerAddress + 1; ++i) {
    fromOne.push_back(connectFrom("127.0.0.9", *listener->port()));
  }
  ASSERT_TRUE(waitUntil([&] { return log.lines().size() == 1; }));
  EXPECT_EQ(
      log.lines()[0].rfind(
          "hotspot: dropped a dial-in, too many from its address waiting to pair (127.0.0.9:", 0),
      0u)
      << log.lines()[0];
  // The count stays at the limit: the newcomer is turned away and the earlier connections keep
  // their slots.
  EXPECT_EQ(client->queue()->sync([&] { return client->waitingDialIns(); }),
            MuxClient::maxWaitingDialInsPerAddress);
  // Another address still gets a slot, and pairs.
  UniqueFd other = connectFrom("127.0.0.10", *listener->port());
  ASSERT_TRUE(testing::sendAll(other.get(), token.data(), token.size()));
  ASSERT_TRUE(waitUntil(
      [&] { return log.findPrefix("hotspot: iPhone paired from 127.0.0.10:").has_value(); }));
  listener->cancel();
}

TEST(StablePortListener, TakenRememberedPortIsTriedThreeTimesThenReplaced) {
  auto clock = std::make_shared<ManualClock>();
  testing::LogCapture log;
  testing::TcpServer holder([](UniqueFd) {});
  auto callbacks = SerialQueue::create("test.callbacks");
  auto listener = StablePortListener::create("T", log.sink(), callbacks, clock);
  std::atomic<int> readyPort{-1};
  // The port is held by another server for the whole test, so each attempt to bind it fails. The
  // empty last argument means no connection handler is needed.
  listener->start(holder.port(), [&](uint16_t p) { readyPort = p; }, {});
  const std::string cannot =
      "[Hotspot] saved T port " + std::to_string(holder.port()) + " cannot be used (" +
      std::make_error_code(std::errc::address_in_use).message() + ") — picking a new one";
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The timer must be pending before the clock moves, or the advance would pass before the retry
    // is scheduled. start() makes the first attempt and the two advances trigger the second and
    // third; only after the third may the "cannot be used" line appear.
    ASSERT_TRUE(waitUntil([&] { return clock->pending() == 1; })) << attempt;
    EXPECT_FALSE(log.contains(cannot));
    clock->advance(StablePortListener::retryDelay);
  }
  ASSERT_TRUE(log.waitFor(cannot));
  ASSERT_TRUE(waitUntil([&] { return readyPort.load() > 0; }));
  EXPECT_NE(readyPort.load(), holder.port());
  EXPECT_TRUE(log.contains("[Hotspot] T listening on port " + std::to_string(readyPort.load())));
  listener->cancel();
}

TEST(StablePortListener, FreedPortIsTakenOnTheRetryAndCancelStopsRetries) {
  // The port is freed and taken again by number: on the host network another process
  // could take it in between.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  auto clock = std::make_shared<ManualClock>();
  testing::LogCapture log;
  auto callbacks = SerialQueue::create("test.callbacks");
  // Held by pointer so that the port can be released in the middle of the test.
  auto holder = std::make_unique<testing::TcpServer>([](UniqueFd) {});
  const uint16_t port = holder->port();
  auto listener = StablePortListener::create("U", log.sink(), callbacks, clock);
  std::atomic<int> readyPort{-1};
  listener->start(port, [&](uint16_t p) { readyPort = p; }, {});
  ASSERT_TRUE(waitUntil([&] { return clock->pending() == 1; }));
  // The port has to be free before the clock advances, because the advance is what sets off the
  // retry.
  holder.reset();
  clock->advance(StablePortListener::retryDelay);
  ASSERT_TRUE(waitUntil([&] { return readyPort.load() == port; }));

  // Cancel during the wait: no further listener.
  testing::TcpServer busy([](UniqueFd) {});
  auto second = StablePortListener::create("T", log.sink(), callbacks, clock);
  std::atomic<int> secondReady{-1};
  second->start(busy.port(), [&](uint16_t p) { secondReady = p; }, {});
  ASSERT_TRUE(waitUntil([&] { return clock->pending() == 1; }));
  second->cancel();
  // Lets the cancel take effect before time moves; otherwise the retry could come due first.
  second->queue()->sync([] {});
  clock->advance(10s);
  // The order of the two syncs matters: a retry would run on the listener's queue and only then
  // post its ready call to `callbacks`. With both drained, -1 shows that no call was made and not
  // merely that it was late.
  second->queue()->sync([] {});
  callbacks->sync([] {});
  EXPECT_EQ(secondReady.load(), -1);
  listener->cancel();
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The phone's end of a UDP channel: a plain datagram socket on 127.0.0.1.
class DatagramPhone {
 public:
  DatagramPhone() : fd_(testsupport::bindLoopbackUdp()) {
    port_ = testsupport::boundPort(fd_.get());
    // Bounds each receive() to five seconds, so a datagram that never comes fails a check instead
    // of hanging the test.
    timeval limit{5, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  uint16_t port() const { return port_; }
  // The next datagram, whole; empty after 5 s without one.
  Bytes receive() {
    // Larger than any UDP datagram can be, so nothing is cut off and the size returned is the size
    // sent.
    Bytes buffer(70000);
    socklen_t n = sizeof mac_;
    // Also stores the sender in `mac_`, which send() uses as its destination; receive() must
    // therefore have succeeded once before the first send(). A timeout gives -1 and becomes an
    // empty result.
    const ssize_t got = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&mac_), &n);
    buffer.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buffer;
  }
  // To where the last datagram came from.
  void send(const Bytes& datagram) {
    ::sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&mac_),
             sizeof mac_);
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
  sockaddr_in mac_{};
};

// What the drop line says of `count` datagrams whose last had `bytes` bytes.
std::string dropLine(uint64_t count, size_t bytes, const std::string& why) {
  // For example, dropLine(1, 3, "truncated") gives "dropped 1 datagram that did not decode (last:
  // 3 bytes, truncated)".
  return "dropped " + std::to_string(count) + (count == 1 ? " datagram" : " datagrams") +
         " that did not decode (last: " + std::to_string(bytes) + " bytes, " + why + ")";
}

size_t dropLines(const testing::LogCapture& log) {
  size_t n = 0;
  // Counts every line that begins with "dropped ", including the one for an oversized frame, so
  // the counts are compared before that frame is sent.
  for (const auto& l : log.lines()) n += l.rfind("dropped ", 0) == 0 ? 1 : 0;
  return n;
}

TEST(MuxClientDatagrams, EachFrameIsOneDatagramAndUndecodableDatagramsAreDroppedNotFatal) {
  DatagramPhone phone;
  testing::LogCapture log;
  StateLog states;
  auto clock = std::make_shared<ManualClock>();
  auto client = MuxClient::create(MuxChannelType::udp, {"127.0.0.1", phone.port()},
                                  NetworkParameters::udp(), log.sink(), clock);
  client->setOnStateChange(states.sink());
  client->start();
  auto has = [&](const State& wanted) {
    const auto all = states.states();
    return std::find(all.begin(), all.end(), wanted) != all.end();
  };
  ASSERT_TRUE(waitUntil([&] { return has(State::ready()); }));
  auto stream = client->openStream(MuxEndpoint::ipv4({192, 0, 2, 1}, 53));
  ASSERT_TRUE(stream);
  // Besides checking the SYN, this receive teaches the phone the client's address, without which
  // it could not answer.
  const Bytes syn = phone.receive();
  ASSERT_GE(syn.size(), MuxFrame::headerBytes);
  EXPECT_EQ(syn[1], static_cast<uint8_t>(MuxFrameType::syn));
  const uint32_t id = stream->streamID();

  // Two whole frames in one datagram are both taken.
  Bytes twoFrames = MuxFrame::encode(MuxFrameType::synAck, id, Bytes{0x00});
  const Bytes data = MuxFrame::encode(MuxFrameType::data, id, Bytes{'o', 'k'});
  twoFrames.insert(twoFrames.end(), data.begin(), data.end());
  testing::ByteCollector received;
  // Set on the client's queue, and before the phone sends, so that the two bytes of "ok" cannot
  // arrive ahead of the handler.
  client->queue()->sync([&] { stream->setOnData(received.sink()); });
  phone.send(twoFrames);
  ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));

  // Overwrites one byte of an otherwise valid data frame: byte 0 is the version and byte 1 the
  // type.
  auto withByte = [&](size_t at, uint8_t value) {
    Bytes b = MuxFrame::encode(MuxFrameType::data, id, Bytes(4, 1));
    b[at] = value;
    return b;
  };
  // Puts a valid 4-byte data frame in front of a bad tail, to show that the good frame is not
  // delivered when the rest of its datagram fails.
  auto wholeThen = [&](Bytes tail) {
    Bytes b = MuxFrame::encode(MuxFrameType::data, id, Bytes(4, 1));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  Bytes cutPayload = MuxFrame::encode(MuxFrameType::data, id, Bytes(20, 7));
  // The header still announces 20 payload bytes while only 15 follow.
  cutPayload.resize(cutPayload.size() - 5);
  struct Bad {
    const char* what;
    Bytes datagram;
    const char* why;
  } const bad[] = {
      {"version 2", withByte(0, 0x02), "unsupportedVersion(2)"},
      {"version 0", withByte(0, 0x00), "unsupportedVersion(0)"},
      {"type 0", withByte(1, 0x00), "unknownType(0)"},
      {"type 7", withByte(1, 0x07), "unknownType(7)"},
      {"a cut header", Bytes{0x01, 0x03, 0x00}, "truncated"},
      {"a cut payload", cutPayload, "truncated"},
      {"a whole frame and a cut one", wholeThen({0x01}), "truncated"},
      {"a whole frame and one of version 2", wholeThen(withByte(0, 0x02)), "unsupportedVersion(2)"},
  };
  // A second apart, each drop is reported at once.
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    phone.send(b.datagram);
    ASSERT_TRUE(log.waitFor(dropLine(1, b.datagram.size(), b.why)));
    clock->advance(MuxClient::dropReportInterval);
  }
  // Still just the "ok" from before. Delivering the whole frame of either mixed datagram would
  // have added 4 bytes.
  EXPECT_EQ(received.size(), 2u) << "a dropped datagram delivers none of its frames";

  // A burst: the first at once, the rest counted into one line a second later.
  const size_t linesBefore = dropLines(log);
  for (const Bad& b : bad) phone.send(b.datagram);
  // A valid frame sent last serves as a marker: once its two bytes arrive and the total is 4, the
  // bad datagrams sent ahead of it have been handled.
  phone.send(MuxFrame::encode(MuxFrameType::data, id, Bytes{'g', 'o'}));
  ASSERT_TRUE(waitUntil([&] { return received.size() == 4; }));
  EXPECT_EQ(dropLines(log), linesBefore + 1);
  EXPECT_TRUE(log.contains(dropLine(1, bad[0].datagram.size(), bad[0].why)));
  clock->advance(MuxClient::dropReportInterval);
  const Bad& last = bad[std::size(bad) - 1];
  // Seven of the eight are left after the first report, and the line describes the last of them,
  // the whole frame followed by one of version 2.
  ASSERT_TRUE(log.waitFor(dropLine(std::size(bad) - 1, last.datagram.size(), last.why)));
  // Another interval without drops must add no line, so the total stays at two more than before
  // the burst.
  clock->advance(MuxClient::dropReportInterval);
  client->queue()->sync([] {});
  EXPECT_EQ(dropLines(log), linesBefore + 2);

  // A frame too large for one datagram is dropped, and its completion still runs.
  std::atomic<bool> done{false};
  // The payload alone fills the limit, so the frame header takes it over.
  client->send(stream, Bytes(MuxClient::maxDatagramBytes, 9), [&] { done = true; });
  ASSERT_TRUE(log.waitFor("dropped a frame of " +
                          std::to_string(MuxClient::maxDatagramBytes + MuxFrame::headerBytes) +
                          " bytes, too large for one datagram"));
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  // The next one goes out whole, as one datagram.
  client->send(stream, Bytes(1000, 5));
  const Bytes out = phone.receive();
  // The phone's next datagram is this one, so no part of the oversized frame was sent ahead of it.
  ASSERT_EQ(out.size(), 1000 + MuxFrame::headerBytes);
  EXPECT_EQ(out[1], static_cast<uint8_t>(MuxFrameType::data));
  EXPECT_FALSE(has(State::cancelled()));
  client->cancel();
}

}  // namespace
}  // namespace velmora
