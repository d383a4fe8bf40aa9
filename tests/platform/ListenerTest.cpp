#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/SerialQueue.h"
#include "platform/SocketSupport.h"
#include "platform/UniqueFd.h"
#include "tests/platform/NetTestSupport.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/VethPair.h"

using namespace velmora;
using namespace velmora::nettest;
using Kind = NetworkState::Kind;

namespace {

NetworkParameters on(TransportProtocol transport, std::uint16_t port, bool reuse = false) {
  NetworkParameters p;
  p.transport = transport;
  p.allowLocalEndpointReuse = reuse;
  p.requiredLocalEndpoint = NetworkEndpoint{"127.0.0.1", port};
  return p;
}

// Null after a recorded failure. The message is evaluated only when the check fails, so error() is
// not called on a successful result.
std::shared_ptr<Listener> make(const NetworkParameters& p) {
  auto created = Listener::create(p);
  EXPECT_TRUE(created) << created.error().message();
  return created ? *created : nullptr;
}

struct Started {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Inbox<NetworkState>> states;
};

// A listener started on `queue`, after its first state report.
Started startListener(const std::shared_ptr<SerialQueue>& queue, const NetworkParameters& p) {
  Started s{make(p), nullptr};
  if (!s.listener) return s;
  // The handler goes in before start(), otherwise the first report could come before anything
  // records it.
  s.states = recordStates(*s.listener);
  s.listener->start(queue);
  // Any state ends this wait, ready or failed; the callers look at items()[0] to see which it was.
  EXPECT_TRUE(s.states->waitForCount(1));
  return s;
}

}  // namespace

class ListenerTransports : public ::testing::TestWithParam<TransportProtocol> {};

TEST_P(ListenerTransports, PortZeroBindsAFreePortAndReportsReady) {
  auto queue = SerialQueue::create("test.net.listen");
  auto [listener, states] = startListener(queue, on(GetParam(), 0));
  EXPECT_EQ(kinds(states->items()), (std::vector<Kind>{Kind::ready}));
  ASSERT_TRUE(listener->port());
  EXPECT_NE(*listener->port(), 0);
}

TEST_P(ListenerTransports, ATakenPortFailsWithAddressInUse) {
  auto queue = SerialQueue::create("test.net.taken");
  auto first = startListener(queue, on(GetParam(), 0));
  const auto port = *first.listener->port();

  // Reuse is asked for on purpose: it must not let a second listener share a port that a live one
  // still holds.
  auto [second, states] = startListener(queue, on(GetParam(), port, /*reuse=*/true));
  EXPECT_EQ(states->items()[0].kind, Kind::failed);
  EXPECT_EQ(states->items()[0].error, std::errc::address_in_use) << states->items()[0].toString();
  EXPECT_FALSE(second->port());
  // A failed listener can still be cancelled and then reports cancelled as its second state.
  second->cancel();
  ASSERT_TRUE(states->waitForCount(2));
  EXPECT_EQ(states->items()[1].kind, Kind::cancelled);
}

TEST_P(ListenerTransports, CancelReportsOnceAndFreesThePort) {
  // The port is taken again by number: a network of the test's own keeps every
  // other program off it meanwhile.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  auto queue = SerialQueue::create("test.net.listen-cancel");
  auto [listener, states] = startListener(queue, on(GetParam(), 0));
  const auto port = *listener->port();
  listener->cancel();
  // The second call must add no report.
  listener->cancel();
  ASSERT_TRUE(states->waitForCount(2));
  // The queue is serial, so this empty task runs after everything queued before it. A duplicate
  // cancelled report waiting there would be in the inbox by now.
  queue->sync([] {});
  EXPECT_EQ(kinds(states->items()), (std::vector<Kind>{Kind::ready, Kind::cancelled}));

  auto again = startListener(queue, on(GetParam(), port));
  EXPECT_EQ(again.states->items()[0].kind, Kind::ready) << again.states->items()[0].toString();
}

INSTANTIATE_TEST_SUITE_P(Transports, ListenerTransports,
                         ::testing::Values(TransportProtocol::tcp, TransportProtocol::udp),
                         [](const auto& info) {
                           return info.param == TransportProtocol::tcp ? "tcp" : "udp";
                         });

TEST(Listener, RefusesAHostThatIsNotAnAddressLiteral) {
  // A name that would need resolving, an octet above 255, and a digit that is not hexadecimal.
  for (const char* host : {"localhost", "300.1.1.1", "::g"}) {
    NetworkParameters p;
    p.requiredLocalEndpoint = NetworkEndpoint{host, 0};
    auto created = Listener::create(p);
    ASSERT_FALSE(created) << host;
    EXPECT_EQ(created.error(), std::errc::invalid_argument);
  }
}

TEST(Listener, WithoutARequiredEndpointListensOnEveryAddress) {
  auto queue = SerialQueue::create("test.net.any");
  auto listener = make(NetworkParameters::tcp());
  auto accepted = std::make_shared<Inbox<std::shared_ptr<Connection>>>();
  listener->setNewConnectionHandler(
      [accepted](std::shared_ptr<Connection> c) { accepted->push(c); });
  auto states = recordStates(*listener);
  listener->start(queue);
  ASSERT_TRUE(states->waitForCount(1));
  ASSERT_EQ(states->items()[0].kind, Kind::ready);
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto c = Connection::create({host, *listener->port()});
    auto cs = recordStates(*c);
    c->start(queue);
    // The next client starts only after this one is ready, so the IPv4 connection comes first in
    // the inbox.
    ASSERT_TRUE(cs->waitUntil([](const auto& s) { return hasKind(s, Kind::ready); })) << host;
  }
  ASSERT_TRUE(accepted->waitForCount(2));
  EXPECT_EQ(accepted->items()[0]->remoteEndpoint()->host, "127.0.0.1");
}

TEST(Listener, ConnectionsWithoutAHandlerAreClosed) {
  auto queue = SerialQueue::create("test.net.nohandler");
  auto [listener, states] = startListener(queue, on(TransportProtocol::tcp, 0));
  auto client = Connection::create({"127.0.0.1", *listener->port()});
  client->start(queue);
  // End of stream proves the close; a receive that times out returns isComplete false and fails
  // here too.
  EXPECT_TRUE(receiveNow(*client, 1, 1).isComplete);
}

TEST(Listener, ReuseLetsANewListenerTakeAPortWithConnectionsInTimeWait) {
  // The port is taken again by number: a network of the test's own keeps every
  // other program off it meanwhile.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  // The run without reuse is the control: it shows that the lingering connection really blocks the
  // port.
  for (const bool reuse : {true, false}) {
    auto queue = SerialQueue::create("test.net.reuse");
    auto server = LoopbackServer::start(queue, on(TransportProtocol::tcp, 0, reuse));
    auto client = Connection::create({"127.0.0.1", server.port});
    client->start(queue);
    auto peer = server.nextConnection();
    ASSERT_TRUE(peer);
    // The server side closes first, so its end of the connection lingers in TIME_WAIT.
    peer->cancel();
    // The client closes only after it has seen the server's end of stream, which keeps the server
    // the side that closed first.
    ASSERT_TRUE(receiveNow(*client, 1, 1).isComplete);
    client->cancel();
    server.listener->cancel();
    // Ready, then cancelled: the old listener is finished, so what still holds the port is the
    // connection.
    ASSERT_TRUE(server.states->waitForCount(2));

    auto [next, states] = startListener(queue, on(TransportProtocol::tcp, server.port, reuse));
    if (reuse) {
      EXPECT_EQ(states->items()[0].kind, Kind::ready) << states->items()[0].toString();
    } else {
      EXPECT_EQ(states->items()[0].error, std::errc::address_in_use);
    }
  }
}

TEST(Listener, OnInterfacesIsReachedOverThoseInterfacesOnly) {
  // Linux counts a connection to one of its own addresses as arriving over the
  // interface that holds it: vb0's address stands for a host beyond vb0.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  ASSERT_TRUE(testsupport::VethPair("vb0", "vb1").plugIn("10.9.9.1/24"));
  const struct {
    std::vector<std::string> interfaces;
    std::vector<std::pair<const char*, bool>> reached;
  } cases[] = {
      {{"lo"}, {{"127.0.0.1", true}, {"::1", true}, {"10.9.9.1", false}}},
      {{"vb0"}, {{"127.0.0.1", false}, {"::1", false}, {"10.9.9.1", true}}},
      {{"lo", "vb0"}, {{"127.0.0.1", true}, {"10.9.9.1", true}}},
  };
  auto queue = SerialQueue::create("test.net.on-interfaces");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interfaces.size() == 1 ? c.interfaces[0] : "lo and vb0");
    NetworkParameters p;
    auto created = Listener::createOnInterfaces(p, c.interfaces);
    ASSERT_TRUE(created) << created.error().message();
    auto listener = *created;
    EXPECT_EQ(listener->interfaces(), c.interfaces);
    auto accepted = std::make_shared<Inbox<std::shared_ptr<Connection>>>();
    listener->setNewConnectionHandler(
        [accepted](std::shared_ptr<Connection> connection) { accepted->push(connection); });
    auto states = recordStates(*listener);
    listener->start(queue);
    ASSERT_TRUE(states->waitForCount(1));
    ASSERT_EQ(states->items()[0].kind, Kind::ready) << states->items()[0].toString();
    std::size_t reached = 0;
    for (const auto& [host, expected] : c.reached) {
      SCOPED_TRACE(host);
      // A plain socket: a refused dial-out of Connection would wait and try again.
      const auto address = net::parseAddress(host, *listener->port());
      ASSERT_TRUE(address);
      UniqueFd fd(::socket(address->family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
      const bool connected = ::connect(fd.get(), address->get(), address->length) == 0;
      EXPECT_EQ(connected, expected) << (connected ? "connected" : std::strerror(errno));
      if (!connected) {
        EXPECT_EQ(errno, ECONNREFUSED);
        continue;
      }
      ASSERT_TRUE(accepted->waitForCount(++reached));
      EXPECT_EQ(accepted->items().back()->localEndpoint()->host, host);
    }
    listener->cancel();
    ASSERT_TRUE(states->waitForCount(2));
  }
}

TEST(Listener, OnInterfacesFailsWhenOneCannotBeBoundAndRefusesWhatWouldMeanEveryInterface) {
  auto queue = SerialQueue::create("test.net.on-interfaces-bad");
  auto created = Listener::createOnInterfaces(NetworkParameters::tcp(), {"lo", "no-such-if0"});
  ASSERT_TRUE(created);
  auto listener = *created;
  auto states = recordStates(*listener);
  listener->start(queue);
  ASSERT_TRUE(states->waitForCount(1));
  EXPECT_EQ(states->items()[0].kind, Kind::failed);
  EXPECT_EQ(states->items()[0].error, std::errc::no_such_device) << states->items()[0].toString();
  EXPECT_FALSE(listener->port());

  const struct {
    const char* name;
    NetworkParameters parameters;
    std::vector<std::string> interfaces;
    std::errc error;
  } refused[] = {
      {"no interface", NetworkParameters::tcp(), {}, std::errc::invalid_argument},
      {"an empty name", NetworkParameters::tcp(), {"lo", ""}, std::errc::invalid_argument},
      {"UDP", NetworkParameters::udp(), {"lo"}, std::errc::operation_not_supported},
  };
  for (const auto& r : refused) {
    auto made = Listener::createOnInterfaces(r.parameters, r.interfaces);
    ASSERT_FALSE(made) << r.name;
    EXPECT_EQ(made.error(), r.error) << r.name;
  }
}
