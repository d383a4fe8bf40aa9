// The whole USB path with real peers: curl speaks SOCKS5 to the MuxForwarder, whose
// streams ride a MuxFDClient through the test usbmuxd to the test peer playing the
// phone, which dials a local HTTP server.
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "app/mux/MuxForwarder.h"
#include "app/transport/MuxFDClient.h"
#include "platform/Process.h"
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"
#include "tests/peer/TestPeer.h"
#include "tests/support/Loopback.h"
#include "tests/transport/TransportFixture.h"

namespace velmora {
namespace {

class EndToEnd : public testing::UsbmuxdTest {
 protected:
  void SetUp() override {
    curl_ = findExecutable({"/usr/bin/curl", "/bin/curl"});
    if (!curl_) GTEST_SKIP() << "curl is not installed";
    const auto phonePort = peer_.listen("127.0.0.1", 0, MuxChannelType::tcp);
    ASSERT_TRUE(phonePort);
    ASSERT_TRUE(plugIn(1090, phonePort.value(), log_.sink()));

    client_ = MuxFDClient::create(MuxChannelType::tcp, 7, 1090, log_.sink(), usbmux_);
    client_->setOnStateChange(states_.sink());
    client_->start();
    ASSERT_TRUE(states_.waitCount(2));
    ASSERT_EQ(states_.states()[1], State::ready());

    MuxForwarder::Options forwarderOptions;
    forwarderOptions.log = log_.sink();
    forwarder_ = MuxForwarder::create({client_}, nullptr, forwarderOptions);
    // Port 0: the forwarder listens where the kernel puts it.
    std::promise<bool> ready;
    forwarder_->start(
        0, [&] { ready.set_value(true); }, [&](std::error_code) { ready.set_value(false); });
    ASSERT_TRUE(ready.get_future().get());
    proxyPort_ = forwarder_->boundPort().value_or(0);
    ASSERT_NE(proxyPort_, 0);
  }

  void TearDown() override {
    if (forwarder_) forwarder_->stop();
    if (client_) {
      // The state log goes with the fixture; the client may outlive it briefly.
      client_->setOnStateChange({});
      client_->cancel();
      client_->queue()->sync([] {});
    }
  }

  ProcessResult curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        *curl_,      "-sS", "--max-time",        "20",
        "--noproxy", "",    "--socks5-hostname", "127.0.0.1:" + std::to_string(proxyPort_)};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.deadline = 30s;
    return runProcess(argv, options);
  }

  std::string url(const std::string& path) const {
    return "http://localhost:" + std::to_string(web_.port()) + path;
  }

  std::optional<std::string> curl_;
  testing::TcpServer web_{testing::TcpServer::http()};
  testpeer::TestPeer peer_;
  testing::LogCapture log_;
  StateLog states_;
  std::shared_ptr<MuxFDClient> client_;
  std::shared_ptr<MuxForwarder> forwarder_;
  uint16_t proxyPort_ = 0;
};

// Downloads below, at and well past one stream window (4 MiB) of credit, at once.
TEST_F(EndToEnd, CurlDownloadsThroughTheChannelByName) {
  const size_t sizes[] = {13, 65535, 65536 * 3 + 1, 9 * 1024 * 1024};
  std::vector<std::future<ProcessResult>> fetches;
  for (const size_t n : sizes) {
    fetches.push_back(std::async(std::launch::async,
                                 [&, n] { return curl({url("/size/" + std::to_string(n))}); }));
  }
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const ProcessResult r = fetches[i].get();
    ASSERT_TRUE(r.succeeded()) << r.err;
    EXPECT_TRUE(r.out == testing::patternBody(sizes[i]))
        << "body of " << r.out.size() << " bytes differs";
  }
  // curl left the name to the proxy, and the phone opened one stream per fetch.
  EXPECT_EQ(log_.count("[MuxForwarder] bridge → localhost:" + std::to_string(web_.port())),
            std::size(sizes));
  EXPECT_EQ(peer_.stats().opened, std::size(sizes));
  EXPECT_TRUE(waitUntil([&] { return forwarder_->activeConnections() == 0; }));
  EXPECT_EQ(forwarder_->totalConnections(), static_cast<int64_t>(std::size(sizes)));
}

// An upload larger than the phone's window: the computer waits for credit and sends it all.
TEST_F(EndToEnd, CurlUploadsThroughTheChannel) {
  const std::string file = dir_.file("upload");
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    const std::string data = testing::patternBody(3 * 1024 * 1024 + 5);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  const ProcessResult r = curl({"--data-binary", "@" + file, url("/count")});
  std::remove(file.c_str());
  ASSERT_TRUE(r.succeeded()) << r.err;
  EXPECT_EQ(r.out, "received " + std::to_string(3 * 1024 * 1024 + 5));
  EXPECT_GE(peer_.stats().bytesToTargets, 3u * 1024 * 1024 + 5);
}

// The phone refuses a destination: the SOCKS5 client is told at once.
TEST_F(EndToEnd, RefusedDestinationFailsTheRequest) {
  const auto closed = testsupport::refusingPort();
  const ProcessResult r = curl({"http://localhost:" + std::to_string(closed.port) + "/"});
  EXPECT_FALSE(r.succeeded());
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(peer_.stats().refused, 1u);
  std::printf("ERR %s\n", r.err.c_str());
}

// The phone goes away: the channel fails, and a later request fails fast instead of
// hanging on a dead channel.
TEST_F(EndToEnd, LostPhoneFailsTheChannelAndLaterRequests) {
  ASSERT_TRUE(curl({url("/size/100")}).succeeded());
  peer_.closeChannels();
  ASSERT_TRUE(states_.waitCount(3));
  EXPECT_EQ(states_.states()[2], State::failed(AsyncFDError::closed()));
  EXPECT_TRUE(log_.contains("reader EOF — channel closed by peer"));
  const auto begin = std::chrono::steady_clock::now();
  const ProcessResult r = curl({url("/size/100")});
  EXPECT_FALSE(r.succeeded());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

}  // namespace
}  // namespace velmora
