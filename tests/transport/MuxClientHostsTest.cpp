// MuxClient between two hosts: this test's network namespace (the computer) and a second
// one (the phone) joined by a veth pair. Needs root; skips otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/transport/MuxClient.h"
#include "app/transport/StablePortListener.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/PhoneHost.h"
#include "tests/transport/TransportFixture.h"

namespace velmora {
namespace {

using testing::PhoneHost;

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

// One whole frame from a raw socket (the socket has a receive time limit).
std::optional<MuxFrame> readFrame(int fd) {
  const std::string header = testing::readAll(fd, MuxFrame::headerBytes);
  if (header.size() != MuxFrame::headerBytes) return std::nullopt;
  const size_t length = readBE16(reinterpret_cast<const uint8_t*>(header.data()) + 6);
  const std::string payload = testing::readAll(fd, length);
  if (payload.size() != length) return std::nullopt;
  auto decoded = MuxFrame::decode(bytesOf(header + payload));
  if (!decoded || !decoded.value()) return std::nullopt;
  return decoded.value()->frame;
}

std::string localText(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  char text[INET_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

// This test's namespace as the computer, the phone's beyond the link, and the log and
// the reported states of the computer's channel transport.
class MuxClientAcrossHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    ASSERT_TRUE(host.setUp());
  }
  PhoneHost host;
  testing::LogCapture log;
  StateLog states;
};

TEST_F(MuxClientAcrossHosts, DialOutWaitsWhileRefusedThenCarriesAStreamOverTheLink) {
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.noDelay = true;
  parameters.retryInterval = 50ms;
  auto client =
      MuxClient::create(MuxChannelType::tcp, {PhoneHost::phoneHost, 1090}, parameters, log.sink());
  client->setOnStateChange(states.sink());
  client->start();

  // Nothing listens on the phone yet: the connection waits and dials again.
  const std::string refused = std::make_error_code(std::errc::connection_refused).message();
  ASSERT_TRUE(log.waitFor("channel transport waiting: " + refused));
  // States arrive through their own queue, perhaps after the log line.
  ASSERT_TRUE(states.waitCount(1));
  EXPECT_EQ(states.states(), std::vector<State>{State::connecting()});

  testing::ScriptedPhone phone(host.listen(1090));
  ASSERT_TRUE(states.waitCount(2));
  EXPECT_EQ(states.states()[1], State::ready());
  EXPECT_TRUE(log.contains("channel transport ready to 192.0.2.2:1090"));
  // The path names the link the connection leaves by.
  EXPECT_TRUE(
      log.findPrefix("channel transport path: satisfied, interface: vm-mac, local: 192.0.2.1:"));
  ASSERT_TRUE(phone.waitConnected());
  EXPECT_EQ(phone.peerHost(), PhoneHost::macHost);

  testing::ByteCollector received;
  const auto destination = *MuxEndpoint::domain("example.test", 443);
  auto stream = client->openStreamConfigured(
      destination, [&](const std::shared_ptr<MuxStream>& s) { s->setOnData(received.sink()); });
  ASSERT_TRUE(stream);
  ASSERT_TRUE(phone.waitFrames(1));
  const MuxFrame syn = phone.frames()[0];
  EXPECT_EQ(syn.type, MuxFrameType::syn);
  EXPECT_EQ(syn.streamID, stream->streamID());
  const auto decoded = MuxEndpoint::decode(syn.payload);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value().endpoint, destination);

  ASSERT_TRUE(
      phone.sendFrame(MuxFrameType::synAck, stream->streamID(), testing::synAckOk(0x40000)));
  ASSERT_TRUE(phone.sendFrame(MuxFrameType::data, stream->streamID(), bytesOf("from the phone")));
  EXPECT_TRUE(waitUntil([&] { return received.bytes() == bytesOf("from the phone"); }));
  client->send(stream, bytesOf("from this computer"));
  ASSERT_TRUE(phone.waitFrames(2));
  EXPECT_EQ(phone.frames()[1],
            (MuxFrame{MuxFrameType::data, stream->streamID(), bytesOf("from this computer")}));

  // The phone goes away: a clean close ends in cancelled.
  phone.close();
  ASSERT_TRUE(states.waitCount(3));
  EXPECT_EQ(states.states()[2], State::cancelled());
}

// The phone dials in over the link to a hotspot listener and presents (or fails to
// present) the pairing token; only the token pairs, and a paired connection survives
// later bad dial-ins.
TEST_F(MuxClientAcrossHosts, HotspotDialInPairsOnlyWithTheToken) {
  const HotspotPairing::Token token = HotspotPairing::makeToken();
  // The manual clock closes each drop's log burst before the next case.
  auto clock = std::make_shared<ManualClock>();
  auto client = MuxClient::createDialIn(MuxChannelType::tcp, log.sink(), clock);
  client->setOnStateChange(states.sink());
  auto callbacks = SerialQueue::create("test.callbacks");
  auto listener = StablePortListener::create("T", log.sink(), callbacks);
  std::atomic<int> port{-1};
  listener->start(
      std::nullopt, [&](uint16_t p) { port = p; },
      [&](std::shared_ptr<Connection> c) { client->acceptDialIn(std::move(c), token); });
  ASSERT_TRUE(waitUntil([&] { return port.load() > 0; }));

  Bytes wrong = token;
  wrong[15] ^= 0x80;
  struct Case {
    const char* name;
    Bytes first;
    bool halfClose;  // the phone ends its side after the first bytes
    bool pairs;
  } const cases[] = {
      {"wrong token", wrong, false, false},
      {"short token", Bytes(token.begin(), token.begin() + 15), true, false},
      {"nothing", {}, true, false},
      {"right token", token, false, true},
      {"wrong token while paired", wrong, false, false},
  };
  UniqueFd paired;
  uint32_t nextStream = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd fd = host.connect(PhoneHost::macHost, static_cast<uint16_t>(port.load()));
    ASSERT_TRUE(fd);
    const std::string from = localText(fd.get());
    ASSERT_EQ(from.rfind(std::string(PhoneHost::phoneHost) + ":", 0), 0u);
    const size_t statesBefore = states.states().size();
    ASSERT_TRUE(testing::sendAll(fd.get(), c.first.data(), c.first.size()));
    if (c.halfClose) ::shutdown(fd.get(), SHUT_WR);
    if (c.pairs) {
      ASSERT_TRUE(log.waitFor("hotspot: iPhone paired from " + from));
      ASSERT_TRUE(states.waitCount(statesBefore + 2));
      // A dial-in's path is the listener's side of the link; it is logged on the
      // transport's queue, which may run after the pairing line.
      const std::string pathLine = "channel transport path: satisfied, interface: vm-mac, local: " +
                                   std::string(PhoneHost::macHost) + ":" +
                                   std::to_string(port.load());
      EXPECT_TRUE(testing::waitUntil([&] { return log.findPrefix(pathLine).has_value(); }));
      EXPECT_EQ(states.states()[statesBefore], State::connecting());
      EXPECT_EQ(states.states()[statesBefore + 1], State::ready());
      paired = std::move(fd);
    } else {
      // The computer closes the dial-in without sending anything.
      EXPECT_EQ(testing::readAll(fd.get()), "");
      EXPECT_TRUE(log.waitFor("hotspot: dropped a dial-in that didn't carry the pairing token (" +
                              from + ")"));
      client->queue()->sync([] {});
      EXPECT_EQ(states.states().size(), statesBefore);
      clock->advance(BurstLog::defaultWindow);
      client->queue()->sync([] {});
    }
    if (!paired) continue;
    // The paired connection carries the channel: the frames follow the token.
    auto stream = client->openStream(*MuxEndpoint::domain("a.test", 80));
    ASSERT_TRUE(stream);
    const auto syn = readFrame(paired.get());
    ASSERT_TRUE(syn);
    EXPECT_EQ(syn->type, MuxFrameType::syn);
    EXPECT_EQ(syn->streamID, nextStream);
    nextStream += 2;
  }
  EXPECT_EQ(nextStream, 5u);  // a stream after pairing and one after the later dial-in
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(std::string(token.begin(), token.end())), std::string::npos) << line;
  }
  // The listener's callbacks point into this frame.
  listener->cancel();
  listener->queue()->sync([] {});
  client->cancel();
}

}  // namespace
}  // namespace velmora
