// End to end on loopback with real clients: curl through the forwarder, one mux channel over
// TCP to the test peer, and the peer's connections to a local HTTP server; a SOCKS5 UDP
// client through the UDP channel to local echo servers; and the bounded memory of a stream
// whose client does not read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "tests/socks/ProxyPath.h"
#include "tests/socks/StreamingProcess.h"
#include "tests/socks/TestData.h"
#include "tests/socks/TestSocket.h"
#include "tests/socks/UdpEchoServer.h"
#include "tests/support/Loopback.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

// Freed blocks held for use-after-free checks would be counted as the proxy's memory.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=2:thread_local_quarantine_size_kb=64";
}

namespace velmora::sockstest {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t gib = 1ull << 30;

std::vector<std::string> curl(const ProxyPath& path, std::vector<std::string> extra) {
  std::vector<std::string> argv{
      "curl",       "-sS", "--noproxy",         "",
      "--max-time", "120", "--socks5-hostname", "127.0.0.1:" + std::to_string(path.socksPort())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string url(const ProxyPath& path, const std::string& rest) {
  return "http://localhost:" + std::to_string(path.httpPort()) + rest;
}

bool hasLine(const ProxyPath& path, const std::string& prefix) {
  for (const auto& line : path.logLines()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class SocksEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(path.start(&error)) << error;
  }
  ProxyPath path;
};

TEST_F(SocksEndToEnd, SmallPage) {
  std::string body;
  auto r = runStreaming(
      curl(path, {url(path, "/page")}),
      [&](const std::uint8_t* d, std::size_t n) {
        body.append(reinterpret_cast<const char*>(d), n);
      },
      60s);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(body, HttpTestServer::pageBody);
  EXPECT_TRUE(
      hasLine(path, "[MuxForwarder] bridge → localhost:" + std::to_string(path.httpPort())));
}

TEST_F(SocksEndToEnd, OneGibibyteDownloadArrivesWhole) {
  Sha256 hash;
  auto r = runStreaming(
      curl(path, {url(path, "/bytes/" + std::to_string(gib))}),
      [&](const std::uint8_t* d, std::size_t n) { hash.update(d, n); }, 300s);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.outBytes, gib);
  EXPECT_EQ(hash.hex(), TestPattern::sha256(gib));
  EXPECT_GE(path.forwarder->totalBytes(), static_cast<std::int64_t>(gib));
}

// Uploads `size` pattern bytes with curl; the server's answer names their count and hash.
void expectUploadArrivesWhole(const ProxyPath& path, std::uint64_t size) {
  const testsupport::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.file("body");
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<std::uint8_t> block(TestPattern::blockBytes);
    for (std::uint64_t offset = 0; offset < size; offset += block.size()) {
      TestPattern::fill(offset, block.data(), block.size());
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size()));
    }
  }
  std::string body;
  auto r = runStreaming(
      curl(path, {"--data-binary", "@" + file, url(path, "/upload")}),
      [&](const std::uint8_t* d, std::size_t n) {
        body.append(reinterpret_cast<const char*>(d), n);
      },
      120s);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(body,
            "received=" + std::to_string(size) + " sha256=" + TestPattern::sha256(size) + "\n");
}

TEST_F(SocksEndToEnd, UploadArrivesWhole) {
  expectUploadArrivesWhole(path, 48ull << 20);
}

// A phone whose window is no larger than its own credit step returns credit only once the
// whole window has arrived, so this side must fill the window to the last byte.
TEST_F(SocksEndToEnd, UploadToAPhoneWithASmallWindowArrivesWhole) {
  auto behaviour = path.peer.behaviour();
  behaviour.receiveWindow = 65536;
  path.peer.setBehaviour(behaviour);
  expectUploadArrivesWhole(path, 8ull << 20);
}

TEST_F(SocksEndToEnd, RefusedDestinationGetsReplyFive) {
  const auto refusing = testsupport::refusingPort();
  const std::uint16_t closedPort = refusing.port;
  auto r =
      runStreaming(curl(path, {"http://localhost:" + std::to_string(closedPort) + "/"}), {}, 60s);
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE(r.err.find("(5)"), std::string::npos) << r.err;
  EXPECT_TRUE(hasLine(path, "[MuxForwarder] open FAILED localhost:" + std::to_string(closedPort) +
                                ": phone replied connectionRefused"));
}

TEST_F(SocksEndToEnd, DestinationThatNeverAnswersGetsReplySix) {
  testpeer::PeerBehaviour silent;
  silent.neverAnswer = true;
  path.peer.setBehaviour(silent);
  auto r = runStreaming(curl(path, {url(path, "/page")}), {}, 60s);
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_NE(r.err.find("(6)"), std::string::npos) << r.err;
  EXPECT_TRUE(
      hasLine(path, "[MuxForwarder] open FAILED localhost:" + std::to_string(path.httpPort()) +
                        ": no SYN_ACK from the phone in 11s after "));
}

// Ordinary clients that end as they should leave no failure in the log; a request that is
// truly cut short still does.
TEST_F(SocksEndToEnd, ClientsThatCloseAfterTheirAnswerLogNoFailure) {
  const auto download = [&](const std::string& where) {
    auto r = runStreaming(
        curl(path, {url(path, where)}), [](const std::uint8_t*, std::size_t) {}, 60s);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
  };
  struct Case {
    const char* name;
    std::function<void()> client;
    const char* expected;  // the one failure line it must leave, or nullptr
  } const cases[] = {
      {"a download that completes", [&] { download("/bytes/" + std::to_string(1 << 20)); },
       nullptr},
      {"a small page", [&] { download("/page"); }, nullptr},
      {"the readiness check: a greeting, its answer, then the close",
       [&] {
         TestSocket check = TestSocket::connectTCP(path.socksPort());
         ASSERT_TRUE(check.sendAll(Bytes{5, 1, 0}));
         EXPECT_EQ(check.readUpTo(2), (Bytes{5, 0}));
       },
       nullptr},
      {"a request cut short",
       [&] {
         TestSocket client = TestSocket::connectTCP(path.socksPort());
         ASSERT_TRUE(client.sendAll(Bytes{5, 1, 0}));
         EXPECT_EQ(client.readUpTo(2), (Bytes{5, 0}));
         ASSERT_TRUE(client.sendAll(Bytes{5, 1, 0, 3, 5, 'h', 'i'}));
         client.shutdownWrite();
         EXPECT_TRUE(client.readToEnd().empty());
       },
       "[MuxForwarder] fail: request read short or EOF (isComplete=true)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = path.logLines().size();
    c.client();
    // A bridge leaves the table only after its last line was written.
    ASSERT_TRUE(testsupport::waitUntil([&] { return path.forwarder->activeConnections() == 0; }));
    const auto lines = path.logLines();
    std::vector<std::string> failures;
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("fail") != std::string::npos || lines[i].find("ended") != std::string::npos)
        failures.push_back(lines[i]);
    }
    std::vector<std::string> expected;
    if (c.expected) expected.push_back(c.expected);
    EXPECT_EQ(failures, expected);
  }
}

Bytes header(std::uint16_t port) {
  return {0,
          0,
          0,
          1,
          127,
          0,
          0,
          1,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

Bytes cat(const Bytes& a, const std::string& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(SocksEndToEnd, UdpAssociateRelaysTheFirstDatagramOfEveryFlow) {
  UdpEchoServer a("A:"), b("B:");
  TestSocket control = TestSocket::connectTCP(path.socksPort());
  ASSERT_TRUE(control.sendAll(Bytes{5, 1, 0}));
  ASSERT_EQ(control.readUpTo(2), (Bytes{5, 0}));
  ASSERT_TRUE(control.sendAll(Bytes{5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  const Bytes reply = control.readUpTo(10);
  ASSERT_EQ(reply.size(), 10u);
  ASSERT_EQ(reply[1], 0);
  const auto relay = static_cast<std::uint16_t>((reply[8] << 8) | reply[9]);

  TestSocket client = TestSocket::bindUDP();
  struct Exchange {
    std::uint16_t port;
    std::string sent, expected;
  };
  const Exchange exchanges[] = {{a.port(), "first-a", "A:first-a"},
                                {b.port(), "first-b", "B:first-b"},
                                {a.port(), "second-a", "A:second-a"}};
  for (const auto& e : exchanges) {
    ASSERT_TRUE(client.sendTo(relay, cat(header(e.port), e.sent)));
    auto back = client.receiveDatagram();
    ASSERT_TRUE(back) << "no answer to " << e.sent;
    EXPECT_EQ(*back, cat(header(e.port), e.expected));
  }
  EXPECT_EQ(a.datagrams(), 2u);
  EXPECT_EQ(b.datagrams(), 1u);
}

// The receive window the proxy's channel still offers on its only stream (-1 without one).
std::int64_t receiveWindowLeft(const ProxyPath& path) {
  const auto& carrier = path.conduits.front();
  return carrier->queue()->sync([&]() -> std::int64_t {
    const auto& channel = carrier->channel();
    const auto stream = channel ? channel->stream(1) : nullptr;
    return stream ? std::int64_t{stream->receiveWindow()} : -1;
  });
}

std::uint64_t statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + key.size(), nullptr, 10);
  }
  return 0;
}

TEST_F(SocksEndToEnd, AClientThatReadsNothingHoldsMemoryDownThenGetsEverything) {
  // The whole path in this process, with the production carrier's read chunks (a
  // quarter MiB each, reused) and the sanitizers' own bookkeeping.
  constexpr std::uint64_t limitKiB = 96 * 1024;
  const std::uint64_t before = statusKiB("VmRSS");
  TestSocket client = TestSocket::connectTCP(path.socksPort(), 120s, 64 * 1024);
  ASSERT_TRUE(client.sendAll(Bytes{5, 1, 0}));
  ASSERT_EQ(client.readUpTo(2), (Bytes{5, 0}));
  Bytes request{5,
                1,
                0,
                1,
                127,
                0,
                0,
                1,
                static_cast<std::uint8_t>(path.httpPort() >> 8),
                static_cast<std::uint8_t>(path.httpPort() & 0xFF)};
  ASSERT_TRUE(client.sendAll(request));
  ASSERT_EQ(client.readUpTo(10), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(client.sendAll("GET /bytes/" + std::to_string(gib) + " HTTP/1.1\r\nHost: x\r\n\r\n"));

  // Wait until the whole path is held back, from the client's end to the server's; each
  // state lasts because the one before it does. The proxy's socket to the client takes
  // nothing more; the proxy holds the stream's whole receive window, so the phone has no
  // credit left and nothing is in flight; the phone's relay reads nothing from the server
  // while the channel holds its payloads; the server's send waits for room.
  {
    const UniqueFd proxyEnd = testsupport::otherEndInThisProcess(client.fd());
    ASSERT_TRUE(proxyEnd) << "no end of the client's connection in the proxy";
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return testsupport::sendStalled(proxyEnd.get()); }, 60s))
        << "the proxy's sends to the client never stalled";
  }
  ASSERT_TRUE(testsupport::waitUntil([&] { return receiveWindowLeft(path) == 0; }, 60s))
      << "the proxy never held a whole receive window: " << receiveWindowLeft(path) << " left";
  ASSERT_TRUE(testsupport::waitUntil([&] { return path.peer.stats().heldRelays == 1; }, 60s))
      << "the phone's relay still reads from the server";
  ASSERT_TRUE(testsupport::waitUntil([&] { return path.http.blockedSends() == 1; }, 60s))
      << "the server's send never waited";
  const std::uint64_t served = path.http.bytesServed();
  EXPECT_LT(served, 128ull << 20) << "flow control should stop the server early";
  ASSERT_LT(statusKiB("VmHWM"), limitKiB) << "while the client reads nothing";
  const std::uint64_t stalled = statusKiB("VmRSS");
  std::printf(
      "resident: %llu KiB at start, %llu KiB with %llu MiB held back by a client that "
      "reads nothing\n",
      static_cast<unsigned long long>(before), static_cast<unsigned long long>(stalled),
      static_cast<unsigned long long>(served >> 20));

  // Now the client reads: the header, then all of the body.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const Bytes b = client.readUpTo(1);
    ASSERT_EQ(b.size(), 1u);
    head.push_back(static_cast<char>(b[0]));
  }
  Sha256 hash;
  std::uint64_t got = 0;
  std::vector<std::uint8_t> buffer(1 << 18);
  while (got < gib) {
    const ssize_t n =
        ::recv(client.fd(), buffer.data(),
               static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), gib - got)), 0);
    ASSERT_GT(n, 0) << "after " << got << " bytes";
    hash.update(buffer.data(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  EXPECT_EQ(hash.hex(), TestPattern::sha256(gib));
  EXPECT_LT(statusKiB("VmHWM"), limitKiB) << "peak resident memory of the whole path";
}

}  // namespace
}  // namespace velmora::sockstest
