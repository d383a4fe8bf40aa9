// The UDP relay: flows per datagram header over the UDP conduit, held first datagrams, the
// one adopted sender, and teardown with the control connection.
#include <map>
#include <thread>

#include "app/mux/MuxUDPBridge.h"
#include "tests/socks/ForwarderHarness.h"
#include "tests/support/Wait.h"

namespace velmora::sockstest {
namespace {

SOCKSTEST_CASES_BY_NAME()

const Bytes dnsHeader = hex("0000 00 01 C0000201 0035");

// A UDP ASSOCIATE on a new control connection of `h`; the relay's port once it is ready, or 0.
std::uint16_t associate(ForwarderHarness& h, std::optional<TestSocket>& control) {
  control.emplace(h.greeted());
  if (!control->sendAll(hex("05030001 00000000 0000"))) return 0;
  const Bytes reply = control->readUpTo(10);
  if (reply.size() != 10 || Bytes(reply.begin(), reply.begin() + 8) != hex("05000001 7F000001")) {
    return 0;
  }
  const auto port = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);
  const bool ready =
      h.waitForLog("[MuxUDPBridge] UDP associate ready, BND 127.0.0.1:" + std::to_string(port));
  return ready ? port : 0;
}

class UDPRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.start());
    relayPort = associate(h, control);
    ASSERT_NE(relayPort, 0);
    ASSERT_TRUE(client.valid());
  }
  void send(const Bytes& header, const std::string& payload) {
    ASSERT_TRUE(client.sendTo(relayPort, concat({header, text(payload)})));
  }
  // Answers the n-th SYN of the UDP conduit and lets the relay's hold poll see it.
  std::uint32_t answer(std::size_t nth, std::uint8_t status = 0) {
    auto syn = h.udp->waitForFrame(MuxFrameType::syn, nth);
    EXPECT_TRUE(syn);
    if (!syn) return 0;
    h.udp->feed(muxtest::synAck(syn->streamID, status, std::nullopt));
    h.settle();
    h.advance(5ms, 5ms);
    h.settle();
    return syn->streamID;
  }
  std::vector<Bytes> dataPayloads() const {
    std::vector<Bytes> out;
    for (const auto& f : h.udp->frames()) {
      if (f.type == MuxFrameType::data) out.push_back(f.payload);
    }
    return out;
  }

  ForwarderHarness h{1, true};
  // Optional so that a test can drop the control connection while the client socket and harness
  // live on.
  std::optional<TestSocket> control;
  TestSocket client = TestSocket::bindUDP();
  std::uint16_t relayPort = 0;
};

TEST_F(UDPRelay, FirstDatagramWaitsForTheStreamThenFlowsBothWays) {
  send(dnsHeader, "query-1");
  auto syn = h.udp->waitForFrame(MuxFrameType::syn);
  ASSERT_TRUE(syn);
  // The last six bytes are the address and port of dnsHeader; the header's RSV and FRAG are not
  // passed on as they came.
  EXPECT_EQ(syn->payload, hex("00 01 C0000201 0035")) << "destination only on a UDP channel";
  EXPECT_TRUE(h.waitForLog("[MuxUDPBridge] UDP flow → 192.0.2.1:53 (stream=1)"));
  h.settle();
  EXPECT_EQ(h.udp->count(MuxFrameType::data), 0u) << "nothing goes out before the SYN_ACK";
  const std::uint32_t id = answer(0);
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data));
  // The same header again, now with the stream open, so this payload goes out without a second
  // SYN.
  send(dnsHeader, "query-2");
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, 1));
  EXPECT_EQ(dataPayloads(), (std::vector<Bytes>{text("query-1"), text("query-2")}));
  EXPECT_EQ(h.udp->count(MuxFrameType::syn), 1u);

  h.udp->feed(muxtest::frame(MuxFrameType::data, id, text("answer")));
  auto back = client.receiveDatagram();
  ASSERT_TRUE(back);
  // The answer comes back behind the very header the client sent, so a client can match it to its
  // destination.
  EXPECT_EQ(*back, concat({dnsHeader, text("answer")}));
  EXPECT_TRUE(h.notifications().empty()) << "the relay's log never posts";
}

// A client that opens flows in a flood: one "UDP flow" line, then one count line for the rest
// once the window has passed; a new flow after quiet is named again.
TEST_F(UDPRelay, AFloodOfNewFlowsIsOneLineAndACount) {
  const auto openFlows = [&](std::uint16_t firstPort, std::size_t n, std::size_t synsBefore) {
    for (std::size_t i = 0; i < n; ++i) {
      const auto port = static_cast<std::uint16_t>(firstPort + i);
      send(concat({hex("0000 00 01 C0000201"),
                   Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}}),
           "q");
    }
    ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::syn, synsBefore + n - 1));
    h.settle();
  };
  const auto flowLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : h.logLines()) {
      if (l.rfind("[MuxUDPBridge] UDP flow", 0) == 0) out.push_back(l);
    }
    return out;
  };
  constexpr std::size_t flood = 60;
  openFlows(1000, flood, 0);
  EXPECT_EQ(flowLines(), std::vector<std::string>{"[MuxUDPBridge] UDP flow → 192.0.2.1:1000 "
                                                  "(stream=1)"});
  h.advance(10s, 500ms);
  EXPECT_EQ(flowLines(),
            (std::vector<std::string>{"[MuxUDPBridge] UDP flow → 192.0.2.1:1000 (stream=1)",
                                      "[MuxUDPBridge] UDP flow: 59 more within 10s of the first"}));
  EXPECT_EQ(h.forwarder->queue()->sync([&] { return h.forwarder->udpFlows(); }), flood);
  h.advance(20s, 500ms);
  openFlows(5000, 1, flood);
  EXPECT_EQ(flowLines().size(), 3u);
  EXPECT_EQ(flowLines().back().rfind("[MuxUDPBridge] UDP flow → 192.0.2.1:5000 (stream=", 0), 0u);
}

// Both counts are totals that include the opening "first" datagram: one more datagram on the same
// header makes 1 SYN and 2 data frames.
struct FlowCase {
  const char* name;
  std::vector<std::pair<Bytes, std::string>> datagrams;  // sent after the first flow opened
  std::size_t syns;
  std::size_t datas;
};

// UDPRelay is already a ::testing::Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class UDPFlows : public UDPRelay, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(UDPFlows, OneStreamPerHeader) {
  send(dnsHeader, "first");
  answer(0);
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data));
  for (const auto& [header, payload] : GetParam().datagrams) send(header, payload);
  // SYN 0 was answered above, so this starts at 1 and does nothing for a case that expects a
  // single stream.
  for (std::size_t i = 1; i < GetParam().syns; ++i) answer(i);
  // The frame index counts from zero; without this guard a count of 0 would wrap to the largest
  // size_t.
  if (GetParam().datas > 0) {
    ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, GetParam().datas - 1));
  }
  // The waits above only prove that enough frames came; settling before the exact counts lets a
  // surplus one show up.
  h.settle();
  EXPECT_EQ(h.udp->count(MuxFrameType::syn), GetParam().syns);
  EXPECT_EQ(h.udp->count(MuxFrameType::data), GetParam().datas);
}

INSTANTIATE_TEST_SUITE_P(
    Socks, UDPFlows,
    ::testing::Values(
        FlowCase{"SameHeaderReuses", {{dnsHeader, "again"}}, 1, 2},
        FlowCase{"DifferentRsvIsASecondFlow", {{hex("0001 00 01 C0000201 0035"), "other"}}, 2, 2},
        FlowCase{"HeaderOnlyOpensButSendsNothing", {{hex("0000 00 01 C0000202 0035"), ""}}, 2, 1},
        FlowCase{"DomainHeader", {{hex("0000 00 03 03 616263 0035"), "named"}}, 2, 2}),
    caseName);

// The log line carries the datagram's full size: Frag1 is a ten-byte header plus AA, hence 11B.
struct MalformedCase {
  const char* name;
  const char* datagram;
  const char* logLine;
};

class UDPMalformed : public UDPRelay, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(UDPMalformed, LoggedAndDropped) {
  ASSERT_TRUE(client.sendTo(relayPort, hex(GetParam().datagram)));
  EXPECT_TRUE(h.waitForLog(GetParam().logLine));
  // Sent once the log shows that the bad datagram was handled, so the SYN seen next belongs to
  // this one.
  send(dnsHeader, "after");
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::syn));
  EXPECT_EQ(h.udp->count(MuxFrameType::syn), 1u) << "only the good datagram opened a flow";
}

INSTANTIATE_TEST_SUITE_P(
    Socks, UDPMalformed,
    ::testing::Values(MalformedCase{"Frag1", "0000 01 01 C0000201 0035 AA",
                                    "[MuxUDPBridge] drop malformed §7 datagram (11B)"},
                      MalformedCase{"ThreeBytes", "000000",
                                    "[MuxUDPBridge] drop malformed §7 datagram (3B)"}),
    caseName);

std::string numbered(std::size_t i) {
  std::string s = std::to_string(i);
  s.insert(s.begin(), 'q');
  return s;
}

TEST_F(UDPRelay, HeldDatagramsAreBoundedAndDroppedWhenTheOpenFails) {
  // 40 must stay above maxHeldDatagrams, or the limit is never reached and the checks below fail.
  for (std::size_t i = 0; i < 40; ++i) send(dnsHeader, numbered(i));
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::syn));
  // All 40 reach the relay before the phone answers.
  ASSERT_TRUE(client.sendTo(relayPort, hex("000000")));
  // The malformed datagram follows the 40 from the same socket, so its log line marks the point
  // where the relay has read them all.
  ASSERT_TRUE(h.waitForLog("[MuxUDPBridge] drop malformed §7 datagram (3B)"));
  answer(0);
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, MuxUDPBridge::maxHeldDatagrams - 1));
  h.settle();
  const auto sent = dataPayloads();
  ASSERT_EQ(sent.size(), MuxUDPBridge::maxHeldDatagrams);
  EXPECT_EQ(sent.front(), text(numbered(0)));
  // The earliest datagrams are kept and the later ones dropped: the last payload sent is number
  // maxHeldDatagrams - 1, counted from q0.
  EXPECT_EQ(sent.back(), text(numbered(MuxUDPBridge::maxHeldDatagrams - 1)));

  const Bytes refusedHeader = hex("0000 00 01 C0000209 0035");
  send(refusedHeader, "lost");
  // A status other than 0 refuses the stream; the count below stays the same because "lost" is
  // discarded with it.
  answer(1, 2);
  h.settle();
  EXPECT_EQ(h.udp->count(MuxFrameType::data), MuxUDPBridge::maxHeldDatagrams);
  send(refusedHeader, "retry");
  // Index 2 is the third SYN, after the first flow's and the refused one, so a refusal leaves no
  // dead flow behind for this header.
  EXPECT_TRUE(h.udp->waitForFrame(MuxFrameType::syn, 2)) << "the next datagram tries again";
}

TEST_F(UDPRelay, PhoneResetEndsTheFlowAndTheNextDatagramOpensAnother) {
  send(dnsHeader, "one");
  const std::uint32_t id = answer(0);
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data));
  h.udp->feed(muxtest::rst(id));
  h.settle();
  send(dnsHeader, "two");
  const std::uint32_t second = answer(1);
  // The same header gets a fresh stream id after the reset, so frames for the old stream can't be
  // taken for the new flow.
  EXPECT_NE(second, id);
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, 1));
  EXPECT_EQ(dataPayloads().back(), text("two"));
}

TEST_F(UDPRelay, OnlyTheFirstSenderIsAdopted) {
  send(dnsHeader, "mine");
  answer(0);
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data));
  TestSocket intruder = TestSocket::bindUDP();
  ASSERT_TRUE(intruder.sendTo(relayPort, concat({hex("0000 00 01 C0000207 0035"), text("x")})));
  // Goes to the same relay port after the intruder's datagram, so its data frame shows that the
  // relay has moved past that one.
  send(dnsHeader, "still mine");
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, 1));
  h.settle();
  EXPECT_EQ(h.udp->count(MuxFrameType::syn), 1u) << "the second sender opened nothing";
  EXPECT_EQ(dataPayloads().back(), text("still mine"));
}

TEST_F(UDPRelay, ClosingTheControlConnectionResetsEveryFlow) {
  send(dnsHeader, "a");
  send(hex("0000 00 01 C0000202 0035"), "b");
  answer(0);
  answer(1);
  EXPECT_EQ(h.forwarder->activeConnections(), 1) << "the handing bridge still counts";
  control.reset();
  // Index 1 asks for the second RST, one for each of the two flows opened above.
  ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::rst, 1));
  // The counters are polled because they may still drop after the resets have gone out.
  EXPECT_TRUE(testsupport::waitUntil([&] { return h.forwarder->udpAssociations() == 0; }));
  EXPECT_TRUE(testsupport::waitUntil([&] { return h.forwarder->activeConnections() == 0; }));
}

// The flow caps: a new flow beyond the cap of its association, or of the whole proxy, ends the
// flow idle longest (a datagram either way is activity); each cap says so once per episode,
// which ends when a quarter of it is free again.
struct CapStep {
  enum class Kind { open, again, phoneData, phoneReset } kind;
  std::size_t association;
  std::uint16_t port;  // names the flow: destination 192.0.2.1 at this port
};
// A client datagram that opens a new flow, or goes on an open one.
CapStep open(std::size_t association, std::uint16_t port) {
  return {CapStep::Kind::open, association, port};
}
CapStep again(std::size_t association, std::uint16_t port) {
  return {CapStep::Kind::again, association, port};
}
CapStep answerOn(std::size_t association, std::uint16_t port) {
  return {CapStep::Kind::phoneData, association, port};
}
CapStep phoneReset(std::uint16_t port) {
  return {CapStep::Kind::phoneReset, 0, port};
}

struct CapCase {
  const char* name;
  std::size_t maxFlows;
  std::size_t maxPerAssociation;
  std::vector<CapStep> steps;
  std::vector<std::uint16_t> ended;  // the flows the relays reset, in order
  std::size_t associationCapLines;
  std::size_t proxyCapLines;
};

class UDPFlowCaps : public ::testing::TestWithParam<CapCase> {
 protected:
  static Bytes header(std::uint16_t port) {
    return concat({hex("0000 00 01 C0000201"),
                   Bytes{static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}});
  }
  // The flow (port) of each stream the relays opened.
  std::map<std::uint32_t, std::uint16_t> portsByStream() const {
    std::map<std::uint32_t, std::uint16_t> ports;
    for (const auto& f : h.udp->frames()) {
      if (f.type != MuxFrameType::syn || f.payload.size() < 2) continue;
      const auto n = f.payload.size();
      ports[f.streamID] = static_cast<std::uint16_t>((f.payload[n - 2] << 8) | f.payload[n - 1]);
    }
    return ports;
  }
  std::uint32_t streamOf(std::uint16_t port) const {
    std::uint32_t id = 0;  // the latest stream of that flow
    for (const auto& [stream, p] : portsByStream()) {
      if (p == port) id = std::max(id, stream);
    }
    return id;
  }
  std::size_t linesStartingWith(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& line : h.logLines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  ForwarderHarness h{1, true, [](MuxForwarder::Options& options) {
                       options.maxUDPFlows = GetParam().maxFlows;
                       options.maxUDPFlowsPerAssociation = GetParam().maxPerAssociation;
                     }};
};

TEST_P(UDPFlowCaps, EndTheLongestIdleFlowAndSaySoOncePerEpisode) {
  const CapCase& c = GetParam();
  ASSERT_TRUE(h.start());
  struct Association {
    std::optional<TestSocket> control;
    TestSocket client = TestSocket::bindUDP();
    std::uint16_t relayPort = 0;
  } associations[2];
  for (auto& a : associations) {
    a.relayPort = associate(h, a.control);
    ASSERT_NE(a.relayPort, 0);
  }
  std::size_t sent = 0;  // every client datagram ends as one DATA frame
  for (const CapStep& step : c.steps) {
    SCOPED_TRACE(step.port);
    Association& a = associations[step.association];
    switch (step.kind) {
      case CapStep::Kind::open: {
        const std::size_t syns = h.udp->count(MuxFrameType::syn);
        ASSERT_TRUE(a.client.sendTo(a.relayPort, concat({header(step.port), Bytes{'x'}})));
        // Its stream opens, and the held datagram goes out at the next poll.
        ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::syn, syns));
        h.udp->feed(muxtest::synAck(streamOf(step.port), 0, std::nullopt));
        h.settle();
        h.advance(5ms, 5ms);
        ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, sent++));
        break;
      }
      case CapStep::Kind::again:
        ASSERT_TRUE(a.client.sendTo(a.relayPort, concat({header(step.port), Bytes{'x'}})));
        ASSERT_TRUE(h.udp->waitForFrame(MuxFrameType::data, sent++));
        break;
      case CapStep::Kind::phoneData: {
        h.udp->feed(muxtest::frame(MuxFrameType::data, streamOf(step.port), Bytes{'y'}));
        ASSERT_TRUE(a.client.receiveDatagram());
        break;
      }
      case CapStep::Kind::phoneReset:
        h.udp->feed(muxtest::rst(streamOf(step.port)));
        h.settle();
        break;
    }
  }
  h.settle();
  const auto ports = portsByStream();
  std::vector<std::uint16_t> ended;
  for (const auto& f : h.udp->frames()) {
    if (f.type == MuxFrameType::rst) ended.push_back(ports.at(f.streamID));
  }
  EXPECT_EQ(ended, c.ended);
  EXPECT_EQ(linesStartingWith("[MuxUDPBridge] UDP association of 127.0.0.1:"),
            c.associationCapLines);
  EXPECT_EQ(linesStartingWith("[MuxUDPBridge] UDP flows at the proxy's cap of " +
                              std::to_string(c.maxFlows) + "; the longest idle are ended"),
            c.proxyCapLines);
  for (const auto& line : h.logLines()) {
    if (line.rfind("[MuxUDPBridge] UDP association of ", 0) != 0) continue;
    EXPECT_TRUE(line.ends_with(" at its cap of " + std::to_string(c.maxPerAssociation) +
                               " flows; the longest idle are ended"))
        << line;
  }
  EXPECT_LE(h.forwarder->queue()->sync([&] { return h.forwarder->udpFlows(); }), c.maxFlows);
}

INSTANTIATE_TEST_SUITE_P(
    Socks, UDPFlowCaps,
    ::testing::Values(
        CapCase{"AnAssociationEndsItsLongestIdleFlow",
                100,
                3,
                {open(0, 1), open(0, 2), open(0, 3), again(0, 1), open(0, 4), open(0, 5)},
                {2, 3},
                1,
                0},
        CapCase{
            "TheProxyEndsTheLongestIdleFlowOfAnyAssociation",
            3,
            10,
            {open(0, 1), open(1, 2), open(1, 3), again(1, 2), again(1, 3), open(1, 4), open(0, 5)},
            {1, 2},
            0,
            1},
        CapCase{"AnAnswerFromThePhoneIsActivity",
                100,
                2,
                {open(0, 1), open(0, 2), answerOn(0, 1), open(0, 3)},
                {2},
                1,
                0},
        CapCase{"AnAssociationSaysItOncePerEpisode",
                100,
                4,
                {open(0, 1), open(0, 2), open(0, 3), open(0, 4), open(0, 5), phoneReset(2),
                 phoneReset(3), open(0, 6), open(0, 7), open(0, 8), open(0, 9)},
                {1, 4, 5},
                2,
                0},
        CapCase{"TheProxySaysItOncePerEpisode",
                4,
                10,
                {open(0, 1), open(1, 2), open(0, 3), open(1, 4), open(0, 5), open(1, 6),
                 phoneReset(3), phoneReset(4), open(0, 7), open(1, 8), open(0, 9)},
                {1, 2, 5},
                0,
                2}),
    caseName);

}  // namespace
}  // namespace velmora::sockstest
