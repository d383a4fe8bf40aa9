// The usb transport listens on the proxy port 1082 itself, so these cases run as
// root in network namespaces of their own.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "app/connection/AppModel.h"
#include "app/connection/UsbSession.h"
#include "tests/connection/ModelHarness.h"
#include "tests/support/TestNamespaces.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora::modeltest {
namespace {

using namespace std::chrono_literals;

// The whole path is real here: client socket, local listener on 1082, forwarder and an echo server
// in the phone's place. The second half reuses the harness for the failure case.
TEST(Statistics, USBForwardingCountsItsConnectionsAndATakenPortIsAnError) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  testing::TcpServer echo(testing::TcpServer::echoer());
  HarnessOptions options;
  options.phonePorts[1082] = echo.port();
  ModelHarness h(options);
  h.run([](AppModel& m) { m.setTransportMode(TransportMode::usb); });
  // Clearing after the mode switch leaves only what connect() adds, so the capture entry checked
  // below cannot be an older one.
  h.journal.clear();
  h.run([](AppModel& m) { m.connect(); });
  EXPECT_TRUE(h.read([](AppModel& m) { return m.isForwarding() && m.transportReady(); }));
  EXPECT_TRUE(h.journal.contains("capture on 1082")) << "capture goes on at once";

  UniqueFd client = testing::connectTcp(1082);
  ASSERT_TRUE(client);
  ASSERT_TRUE(testing::sendAll(client.get(), "hello", 5));
  char back[5];
  ASSERT_EQ(::recv(client.get(), back, 5, MSG_WAITALL), 5);
  const auto forwarder = h.read([](AppModel& m) { return m.session<UsbSession>()->forwarder(); });
  // Five bytes out and five echoed back make 10. The forwarder may count them after the client has
  // received them, so the total is awaited before time moves on and the model's figures are read.
  ASSERT_TRUE(testing::waitUntil([&] { return forwarder->totalBytes() == 10; }));
  h.advance(1s);
  h.run([](AppModel& m) {
    EXPECT_EQ(m.activeConnections(), 1);
    EXPECT_EQ(m.totalConnections(), 1);
    EXPECT_EQ(m.totalBytes(), 10);
  });

  // Another program holds the port: the error names it and nothing forwards.
  h.run([](AppModel& m) { m.disconnect(); });
  client.reset();
  // The holder can take 1082 only after disconnect() has given it up. Its handler drops each
  // connection; just the occupied port matters.
  testing::TcpServer holder([](UniqueFd) {}, 1082);
  h.run([](AppModel& m) { m.connect(); });
  h.run([](AppModel& m) {
    EXPECT_EQ(m.error(), "Cannot listen on port 1082");
    EXPECT_FALSE(m.isForwarding());
    EXPECT_FALSE(AppModelSteps::statsTimerRunning(m));
  });
}

}  // namespace
}  // namespace velmora::modeltest
