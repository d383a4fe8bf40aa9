/*
 * Exchanges datagrams over loopback between client connections and a LoopbackServer, whose
 * listener hands out one connection, a flow, per sender. The server binds first and the clients
 * dial the port it reports. A datagram is what brings a flow into being, so the tests send from
 * the client before they ask for nextConnection, and data sent before the flow is picked up must
 * still be readable from it.
 */
#include <gtest/gtest.h>

#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/SerialQueue.h"
#include "tests/platform/NetTestSupport.h"

using namespace velmora;
using namespace velmora::nettest;
using Kind = NetworkState::Kind;

namespace {

NetworkParameters udpOn(std::uint16_t port) {
  NetworkParameters p = NetworkParameters::udp();
  // Port 0 lets the system pick a free port; the last test passes a fixed number to bind the same
  // port again.
  p.requiredLocalEndpoint = NetworkEndpoint{"127.0.0.1", port};
  return p;
}

std::shared_ptr<Connection> udpClient(const std::shared_ptr<SerialQueue>& queue,
                                      std::uint16_t port) {
  auto c = Connection::create({"127.0.0.1", port}, NetworkParameters::udp());
  // Attached before start so that the ready state cannot slip by unrecorded.
  auto states = recordStates(*c);
  c->start(queue);
  EXPECT_TRUE(states->waitUntil([](const auto& s) { return hasKind(s, Kind::ready); }));
  return c;
}

}  // namespace

TEST(UDP, EachSendIsOneDatagramAndEachReceiveOneDatagramBothWays) {
  auto queue = SerialQueue::create("test.net.udp");
  auto server = LoopbackServer::start(queue, udpOn(0));
  auto client = udpClient(queue, server.port);
  // 0 checks that an empty datagram arrives as a complete message of its own. 65507 is the largest
  // IPv4 UDP payload: 65535 less 20 bytes of IP header and 8 of UDP header. Each datagram is
  // filled with its own letter, so a swap would show.
  const std::vector<std::size_t> sizes{1, 0, 1200, 65507, 3};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_FALSE(sendNow(*client, std::string(sizes[i], static_cast<char>('a' + i))));
  }
  auto flow = server.nextConnection();
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->remoteEndpoint(), client->localEndpoint());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const auto got = receiveNow(*flow, 1, 65536);
    EXPECT_EQ(got.content, std::string(sizes[i], static_cast<char>('a' + i))) << "datagram " << i;
    EXPECT_TRUE(got.isComplete);
    ASSERT_FALSE(sendNow(*flow, got.content));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EXPECT_EQ(receiveNow(*client, 1, 65536).content.size(), sizes[i]) << "reply " << i;
  }
  // A receive shorter than the datagram takes its head; the rest of it is gone.
  ASSERT_FALSE(sendNow(*flow, "0123456789"));
  ASSERT_FALSE(sendNow(*flow, "next"));
  EXPECT_EQ(receiveNow(*client, 1, 4).content, "0123");
  EXPECT_EQ(receiveNow(*client, 1, 100).content, "next");
}

TEST(UDP, EverySenderGetsItsOwnFlowAndACancelledFlowIsMadeAgain) {
  auto queue = SerialQueue::create("test.net.flows");
  auto server = LoopbackServer::start(queue, udpOn(0));
  auto a = udpClient(queue, server.port);
  auto b = udpClient(queue, server.port);
  ASSERT_FALSE(sendNow(*a, "from a"));
  auto flowA = server.nextConnection(0);
  ASSERT_TRUE(flowA);
  ASSERT_FALSE(sendNow(*b, "from b"));
  auto flowB = server.nextConnection(1);
  ASSERT_TRUE(flowB);
  // Must join the existing flow of a and not open a third, which is why the accepted count below
  // stays at 2.
  ASSERT_FALSE(sendNow(*a, "again a"));
  EXPECT_EQ(receiveNow(*flowA, 1, 100).content, "from a");
  EXPECT_EQ(receiveNow(*flowA, 1, 100).content, "again a");
  EXPECT_EQ(receiveNow(*flowB, 1, 100).content, "from b");
  EXPECT_EQ(server.accepted->size(), 2u);

  auto flowStates = recordStates(*flowA);
  flowA->cancel();
  ASSERT_TRUE(flowStates->waitUntil([](const auto& s) { return hasKind(s, Kind::cancelled); }));
  EXPECT_EQ(receiveNow(*flowA, 1, 100).error, std::errc::operation_canceled);
  ASSERT_FALSE(sendNow(*a, "after cancel"));
  // Index 2 is the third accepted connection, after the flows of a and b: the same sender gets a
  // new flow once its old one is cancelled.
  auto flowA2 = server.nextConnection(2);
  ASSERT_TRUE(flowA2);
  EXPECT_EQ(receiveNow(*flowA2, 1, 100).content, "after cancel");
}

TEST(UDP, AConnectionToAClosedPortIsReadyAndItsReceiveReportsTheRefusal) {
  auto queue = SerialQueue::create("test.net.udp-refused");
  auto server = LoopbackServer::start(queue, udpOn(0));
  const auto port = server.port;
  server.listener->cancel();
  // Ready is the first recorded state, so waiting for a second holds the client back until the
  // cancel has shown its effect.
  ASSERT_TRUE(server.states->waitForCount(2));
  auto client = udpClient(queue, port);
  EXPECT_EQ(client->state().kind, Kind::ready);
  // The send succeeds because UDP does not wait for the peer. The refusal comes back afterwards as
  // an ICMP message, and the kernel reports it on a later socket call, here the receive.
  EXPECT_FALSE(sendNow(*client, "query"));
  const auto got = receiveNow(*client, 1, 512);
  EXPECT_EQ(got.error, std::errc::connection_refused) << got.error.message();
  EXPECT_EQ(client->state().kind, Kind::ready);
}

TEST(UDP, FlowsOutliveTheirListenerAndThePortClosesWithTheLastOne) {
  auto queue = SerialQueue::create("test.net.udp-outlive");
  auto server = LoopbackServer::start(queue, udpOn(0));
  auto client = udpClient(queue, server.port);
  ASSERT_FALSE(sendNow(*client, "hi"));
  auto flow = server.nextConnection();
  ASSERT_TRUE(flow);
  server.listener->cancel();
  ASSERT_TRUE(server.states->waitForCount(2));

  // The adopted flow still answers and still hears its peer.
  ASSERT_FALSE(sendNow(*flow, "still here"));
  EXPECT_EQ(receiveNow(*client, 1, 100).content, "still here");
  // "hi" arrived before the listener was cancelled and was left unread until now, so this shows
  // that buffered data survives the cancel too.
  EXPECT_EQ(receiveNow(*flow, 1, 100).content, "hi");
  ASSERT_FALSE(sendNow(*client, "more"));
  EXPECT_EQ(receiveNow(*flow, 1, 100).content, "more");

  // Once the flow ends the port is free again.
  auto flowStates = recordStates(*flow);
  flow->cancel();
  ASSERT_TRUE(flowStates->waitUntil([](const auto& s) { return hasKind(s, Kind::cancelled); }));
  // Lets handlers already queued at this point finish before the port is bound again.
  queue->sync([] {});
  auto rebound = LoopbackServer::start(queue, udpOn(server.port));
  ASSERT_TRUE(rebound.states->waitForCount(1));
  EXPECT_EQ(rebound.states->items()[0].kind, Kind::ready) << rebound.states->items()[0].toString();
}
