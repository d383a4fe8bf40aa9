// The engine end to end, as root, in network namespaces of the test's own:
// here the TUN device (10.255.0.1 peer 10.255.0.2, both halves of the IPv4
// space routed into it), the engine and danted on 127.0.0.1, whose own traffic
// policy routing sends out a veth pair; in "vsrv" the servers on documentation
// addresses. Clients are curl and plain sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "daemon/engine/EngineControl.h"
#include "daemon/engine/SocketUtil.h"
#include "daemon/engine/UtunOpener.h"
#include "daemon/engine/hev-socks5-tunnel.h"
#include "platform/Process.h"
#include "tests/daemon/engine/TestPeers.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;
using namespace velmora::engine::testing;
using testsupport::ipTool;
using testsupport::run;
using testsupport::waitUntil;

constexpr const char* httpAddress = "192.0.2.1";
constexpr uint16_t httpPort = 8080;
constexpr uint16_t halfClosePort = 9000;
constexpr const char* echoAddress = "203.0.113.5";
constexpr uint16_t echoPort = 7000;
constexpr uint16_t udpEchoPort = 7;
constexpr uint16_t dantePort = 1080;
constexpr uint16_t fakeSocksPort = 1090;

struct TestbedOptions {
  int maxSessions = 64;
  uint16_t socksPort = dantePort;
  bool plain = false;  // a device without the virtio-net header: no offload
};

// A TUN device as a kernel without offload support would give it.
Result<Utun, UtunError> openPlainTun() {
  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
  if (!fd || ioctl(fd.get(), TUNSETIFF, &ifr) != 0)
    return fail(UtunError{"utun", errno, std::strerror(errno)});
  return Utun{fd.release(), ifr.ifr_name};
}

class EngineEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    ASSERT_TRUE(curl_) << "curl is not installed";
    ASSERT_TRUE(danted_) << "danted is not installed";
    const std::string ip = ipTool();
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {ip, "netns", "add", "vsrv"},
             {ip, "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
             {ip, "link", "set", "veth1", "netns", "vsrv"},
             {ip, "addr", "add", "198.51.100.1/24", "dev", "veth0"},
             {ip, "link", "set", "veth0", "up"},
             {ip, "-n", "vsrv", "link", "set", "lo", "up"},
             {ip, "-n", "vsrv", "addr", "add", "198.51.100.2/24", "dev", "veth1"},
             {ip, "-n", "vsrv", "addr", "add", "192.0.2.1/32", "dev", "lo"},
             {ip, "-n", "vsrv", "addr", "add", "203.0.113.5/32", "dev", "lo"},
             {ip, "-n", "vsrv", "link", "set", "veth1", "up"},
             // danted's outgoing traffic leaves by the veth, not the capture routes.
             {ip, "route", "add", "default", "via", "198.51.100.2", "dev", "veth0", "table", "100"},
             {ip, "rule", "add", "from", "198.51.100.1", "lookup", "100", "priority", "100"}})
      ASSERT_TRUE(run(cmd));
    {
      InNamespace in("/run/netns/vsrv");
      ASSERT_TRUE(in.ok());
      auto http = tcpListener(httpAddress, httpPort);
      auto half = tcpListener(httpAddress, halfClosePort);
      auto echo = tcpListener(echoAddress, echoPort);
      auto udp = udpSocket(httpAddress, udpEchoPort);
      ASSERT_TRUE(http && half && echo && udp);
      http_.serveTcp(std::move(http), [this](int fd) { httpPeer_.handle(fd); });
      halfClose_.serveTcp(std::move(half), halfCloseHandler);
      echo_.serveTcp(std::move(echo), echoHandler);
      udpEcho_.echoUdp(std::move(udp));
    }
    startDanted();
  }

  void TearDown() override {
    stopEngine();
    if (tun_ >= 0) ::close(tun_);
  }

  void startDanted() {
    std::ofstream("/tmp/danted.conf")
        << "logoutput: /tmp/danted.log\n"
           "internal: 127.0.0.1 port = 1080\n"
           "external: 198.51.100.1\n"
           "clientmethod: none\nsocksmethod: none\n"
           "user.privileged: root\nuser.unprivileged: nobody\n"
           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect udpassociate }\n"
           "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
    std::string error;
    dante_ = ChildProcess::start({*danted_, "-f", "/tmp/danted.conf", "-p", "/tmp/danted.pid"},
                                 "/tmp/danted.out", &error);
    ASSERT_TRUE(dante_) << error;
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return bool(dialTcp("127.0.0.1", dantePort)); }, 10s, 20ms))
        << "danted did not start";
  }

  // Opens the TUN device, routes the capture into it and starts the engine.
  void startEngine(TestbedOptions o = {}) {
    const auto u = o.plain ? openPlainTun() : openUtun();
    ASSERT_TRUE(u.ok()) << u.error().description;
    tun_ = u->fd;
    const std::string ip = ipTool();
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {ip, "addr", "add", "10.255.0.1", "peer", "10.255.0.2", "dev", u->name},
             {ip, "link", "set", "dev", u->name, "mtu", "1500", "txqueuelen", "5000", "up"},
             {ip, "route", "add", "0.0.0.0/1", "dev", u->name},
             {ip, "route", "add", "128.0.0.0/1", "dev", u->name}})
      ASSERT_TRUE(run(cmd));
    std::ofstream("/tmp/engine.yml")
        << "tunnel:\n  name: " << u->name
        << "\n  mtu: 1500\n  ipv4: 10.255.0.1\nsocks5:\n  port: " << o.socksPort
        << "\n  address: 127.0.0.1\n  udp: 'udp'\nmisc:\n  log-file: /tmp/engine.log\n"
           "  log-level: info\n  tcp-buffer-size: 65536\n  max-session-count: "
        << o.maxSessions;
    auto done = std::make_shared<std::promise<int>>();
    result_ = done->get_future();
    EngineOptions options;
    options.clock = [this] {
      ++clockReads_;
      return std::chrono::steady_clock::now() + skew_.load();
    };
    engine_ = std::thread([this, done, options] {
      done->set_value(startWithReady(
          "/tmp/engine.yml", tun_,
          [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready_, options));
    });
    ASSERT_EQ(ready_.get_future().wait_for(10s), std::future_status::ready);
  }

  // Asks the engine to stop until it has; returns its result.
  std::optional<int> stopEngine() {
    if (!engine_.joinable()) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (hev_socks5_tunnel_request_stop() != 1 &&
           result_.wait_for(10ms) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) break;
    }
    if (result_.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the engine did not stop";
      std::abort();
    }
    engine_.join();
    return result_.get();
  }

  ProcessResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), {*curl_, "-sS", "--max-time", "120"});
    ProcessOptions options;
    options.deadline = std::chrono::seconds(150);
    return runProcess(args, options);
  }

  // An echo exchange on `fd`; false when the connection is gone.
  static bool echoes(int fd, const std::string& text) {
    if (!sendAll(fd, text.data(), text.size())) return false;
    std::string got(text.size(), '\0');
    size_t have = 0;
    while (have < got.size()) {
      const ssize_t n = ::recv(fd, got.data() + have, got.size() - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return got == text;
  }

  // True when the connection of `fd` is reset within `limit`: an ended relay
  // must not look like a complete transfer to the client.
  static bool resetWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == -1 && errno == ECONNRESET;
  }

  const std::optional<std::string> curl_ = findExecutable({"/usr/bin/curl"});
  const std::optional<std::string> danted_ = findExecutable({"/usr/sbin/danted"});
  HttpPeer httpPeer_;
  PeerServer http_, halfClose_, echo_, udpEcho_;
  std::optional<ChildProcess> dante_;
  int tun_ = -1;
  std::thread engine_;
  std::future<int> result_;
  std::promise<void> ready_;
  std::atomic<std::chrono::steady_clock::duration> skew_{std::chrono::steady_clock::duration(0)};
  std::atomic<int> clockReads_{0};

  // Returns once the engine's loop has run its periodic check on a clock read after
  // this call, and gone round once more to pass on what that check sent.
  void waitForCheck() {
    // The read under way may predate the call; the next one sees the new skew and
    // the loop checks on it; the one after comes once that check is over. A check
    // runs at least every second, so the wait is bounded.
    for (int round = 0; round < 2; ++round) {
      const int from = clockReads_.load();
      ASSERT_TRUE(waitUntil([&] { return clockReads_.load() >= from + 3; }, 10s));
    }
  }

  // True when `fd` has seen a reset already (it does not wait).
  static bool resetAlready(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == -1 && errno == ECONNRESET;
  }
};

TEST_F(EngineEndToEndTest, CurlFetchesAPage) {
  startEngine();
  const auto r = curl({"http://192.0.2.1:8080/page"});
  ASSERT_TRUE(r.succeeded()) << r.err;
  EXPECT_EQ(r.out, "hello from the server side\n");
}

TEST_F(EngineEndToEndTest, CurlDownloadsOneGibibyteIntact) {
  startEngine();
  httpPeer_.bigBytes = uint64_t{1} << 30;
  const auto r = curl({"-o", "/tmp/big.bin", "http://192.0.2.1:8080/big"});
  ASSERT_TRUE(r.succeeded()) << r.err;
  const std::string got = sha256OfFile("/tmp/big.bin");
  ::unlink("/tmp/big.bin");
  std::lock_guard lock(httpPeer_.mutex);
  EXPECT_EQ(got, httpPeer_.sentDigest);
}

TEST_F(EngineEndToEndTest, CurlUploadArrivesIntact) {
  startEngine();
  {
    std::vector<uint8_t> data(64 << 20);
    fillPattern(data.data(), data.size(), 12345);
    std::ofstream("/tmp/up.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  const auto r = curl({"-T", "/tmp/up.bin", "http://192.0.2.1:8080/upload"});
  ASSERT_TRUE(r.succeeded()) << r.err;
  EXPECT_EQ(r.out, sha256OfFile("/tmp/up.bin"));
}

TEST_F(EngineEndToEndTest, ClientLeavingMidTransferLeavesTheEngineRunning) {
  startEngine();
  httpPeer_.bigBytes = uint64_t{1} << 30;
  for (int round = 0; round < 3; ++round) {
    auto c = dialTcp(httpAddress, httpPort);
    ASSERT_TRUE(c);
    const std::string get = "GET /big HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n";
    ASSERT_TRUE(sendAll(c.get(), get.data(), get.size()));
    // Far enough that the relay is on its pipes, then away with unread data.
    std::vector<char> buf(1 << 20);
    for (size_t got = 0; got < (8u << 20);) {
      const ssize_t n = ::recv(c.get(), buf.data(), buf.size(), 0);
      ASSERT_GT(n, 0);
      got += static_cast<size_t>(n);
    }
  }
  const auto r = curl({"http://192.0.2.1:8080/page"});
  ASSERT_TRUE(r.succeeded()) << r.err;
  EXPECT_EQ(r.out, "hello from the server side\n");
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout) << "the engine has ended";
}

TEST_F(EngineEndToEndTest, UdpDatagramsAreEchoedFromTheOriginalDestination) {
  startEngine();
  for (int flow = 0; flow < 2; ++flow) {
    UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(udpEchoPort);
    inet_pton(AF_INET, httpAddress, &to.sin_addr);
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The first datagrams go out while the association is still opening.
    for (int i = 0; i < 3; ++i) {
      const std::string msg = "ping " + std::to_string(flow) + "." + std::to_string(i);
      ASSERT_EQ(::send(s.get(), msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
    }
    std::set<std::string> got;
    while (got.size() < 3) {
      pollfd p{s.get(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "no echo for flow " << flow;
      char buf[64];
      const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);  // connected: only from 192.0.2.1:7
      ASSERT_GT(n, 0);
      got.insert(std::string(buf, static_cast<size_t>(n)));
    }
    EXPECT_TRUE(got.count("ping " + std::to_string(flow) + ".0"));
  }
}

// Thousands of one-datagram UDP flows under a small open-files limit: the oldest flows end
// before the descriptors run out, so a connection already open, a new download and the
// process around the engine all keep working; once the flows idle out, their descriptors
// are back.
TEST_F(EngineEndToEndTest, AFloodOfUdpFlowsLeavesDescriptorsForTheRest) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const rlimit small{1024, old.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &small), 0);
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{old};
  startEngine({.maxSessions = 4096});
  const uint64_t before = openDescriptorCount();
  auto held = dialTcp(echoAddress, echoPort);
  ASSERT_TRUE(held);
  ASSERT_TRUE(echoes(held.get(), "before the flood"));
  UniqueFd flood(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  for (int i = 0; i < 5000; ++i) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(20000 + i));
    inet_pton(AF_INET, httpAddress, &to.sin_addr);
    ::sendto(flood.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The engine says once that its UDP flows reached their share.
  const auto logged = [] {
    std::ifstream in("/tmp/engine.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      n += line.find("UDP associations reached") != std::string::npos;
    }
    return n;
  };
  ASSERT_TRUE(testsupport::waitUntil([&] { return logged() > 0; }, 20s, 20ms));
  ASSERT_EQ(logged(), 1u);
  EXPECT_TRUE(echoes(held.get(), "during the flood"));
  const auto page = curl({"http://192.0.2.1:8080/page"});
  EXPECT_TRUE(page.succeeded()) << page.err;
  // The process still has descriptors of its own.
  std::vector<UniqueFd> spare;
  for (int i = 0; i < 64; ++i) spare.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(std::all_of(spare.begin(), spare.end(), [](const UniqueFd& f) { return bool(f); }));
  spare.clear();
  // Past the idle limit the flows end and give their descriptors back.
  skew_ = std::chrono::seconds(61);
  EXPECT_TRUE(
      testsupport::waitUntil([&] { return openDescriptorCount() <= before + 8; }, 20s, 20ms))
      << openDescriptorCount() << " descriptors open, " << before << " before the flood";
}

TEST_F(EngineEndToEndTest, HalfCloseLetsTheAnswerThrough) {
  startEngine();
  auto c = dialTcp(httpAddress, halfClosePort);
  ASSERT_TRUE(c);
  // Past the size at which a direction relays through a pipe.
  std::vector<uint8_t> data(3 << 20);
  fillPattern(data.data(), data.size(), 7);
  ASSERT_TRUE(sendAll(c.get(), data.data(), data.size()));
  ASSERT_EQ(::shutdown(c.get(), SHUT_WR), 0);
  std::string answer;
  ASSERT_TRUE(readToEnd(c.get(), &answer));
  Sha256 h;
  h.add(data.data(), data.size());
  EXPECT_EQ(answer, "got " + std::to_string(data.size()) + " " + h.hex());
}

TEST_F(EngineEndToEndTest, PastTheSessionLimitTheOldestEnd) {
  startEngine({.maxSessions = 4});
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(dialTcp(echoAddress, echoPort));
    ASSERT_TRUE(conns.back());
    ASSERT_TRUE(echoes(conns.back().get(), "hello " + std::to_string(i)));
  }
  EXPECT_TRUE(resetWithin(conns[0].get(), 5000ms));
  EXPECT_TRUE(resetWithin(conns[1].get(), 5000ms));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(echoes(conns[i].get(), "again")) << i;
}

TEST_F(EngineEndToEndTest, StopWithOpenConnectionsReturnsZeroAndKeepsTheDescriptor) {
  startEngine();
  std::vector<UniqueFd> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(dialTcp(echoAddress, echoPort));
    ASSERT_TRUE(conns.back());
    ASSERT_TRUE(echoes(conns.back().get(), "open"));
  }
  EXPECT_EQ(stopEngine(), 0);
  EXPECT_NE(fcntl(tun_, F_GETFD), -1);
  // The clients hear of it at once, not at their own timeouts.
  for (auto& c : conns) EXPECT_TRUE(resetWithin(c.get(), 5000ms));
}

TEST_F(EngineEndToEndTest, IdleConnectionIsResetAfterTheIdleLimit) {
  startEngine();
  auto c = dialTcp(echoAddress, echoPort);
  ASSERT_TRUE(c);
  ASSERT_TRUE(echoes(c.get(), "before"));
  skew_ = std::chrono::seconds(290);
  waitForCheck();
  EXPECT_TRUE(echoes(c.get(), "still open")) << "reset before the idle limit";
  // That exchange was activity: the idle limit runs from it.
  skew_ = std::chrono::seconds(290 + 301);
  EXPECT_TRUE(resetWithin(c.get(), 5000ms));
}

// A SOCKS5 server that answers the greeting, then refuses or stays silent.
enum class FakeSocks { refuses, silent };

class SocksFailureTest : public EngineEndToEndTest,
                         public ::testing::WithParamInterface<FakeSocks> {};

TEST_P(SocksFailureTest, ClientIsReset) {
  PeerServer fake;
  const FakeSocks mode = GetParam();
  fake.serveTcp(tcpListener("127.0.0.1", fakeSocksPort), [mode](int fd) {
    char buf[64];
    if (::recv(fd, buf, 3, MSG_WAITALL) != 3 || !sendAll(fd, "\x05\x00", 2)) return;
    if (::recv(fd, buf, 10, MSG_WAITALL) != 10) return;
    if (mode == FakeSocks::refuses) {
      sendAll(fd, "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10);
      return;
    }
    readToEnd(fd, nullptr);
  });
  startEngine({.socksPort = fakeSocksPort});
  int dialError = 0;
  auto c = dialTcp(echoAddress, echoPort, 10, &dialError);
  if (!c && mode == FakeSocks::refuses) {
    // The kernel's own handshake completes at once, but a client thread that wakes
    // late finds the refusal's reset already there and connect() reports it.
    EXPECT_EQ(dialError, ECONNRESET);
    return;
  }
  ASSERT_TRUE(c);
  if (mode == FakeSocks::silent) {
    waitForCheck();
    EXPECT_FALSE(resetAlready(c.get())) << "reset before the connect limit";
    skew_ = std::chrono::seconds(11);  // past the connect limit
  }
  EXPECT_TRUE(resetWithin(c.get(), 5000ms));
  stopEngine();
}

INSTANTIATE_TEST_SUITE_P(Modes, SocksFailureTest,
                         ::testing::Values(FakeSocks::refuses, FakeSocks::silent),
                         [](const auto& info) {
                           return info.param == FakeSocks::refuses ? "refuses" : "silent";
                         });

}  // namespace
}  // namespace velmora::engine
