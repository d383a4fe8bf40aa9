// The entry points' contract: result codes, the ready callback, stop requests
// and the descriptor handed in. The engine runs over a datagram socket pair
// standing in for the TUN device, with its listeners on 127.0.0.1, so these
// tests need no root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "daemon/engine/EngineControl.h"
#include "daemon/engine/SocketUtil.h"
#include "daemon/engine/UtunOpener.h"
#include "daemon/engine/hev-socks5-tunnel.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestNamespaces.h"

namespace velmora::engine {
namespace {

using namespace std::chrono_literals;

// Only the address and log path vary, because the start failures below depend on them. No test
// here sends a connection through the tunnel, so nothing has to listen on SOCKS5 port 1.
std::string configText(const std::string& ipv4, const std::string& logFile) {
  return "tunnel:\n  name: utun9\n  mtu: 1500\n  ipv4: " + ipv4 +
         "\nsocks5:\n  port: 1\n  address: 127.0.0.1\n  udp: 'udp'\nmisc:\n  log-file: " + logFile +
         "\n  log-level: debug\n  tcp-buffer-size: 65536\n  max-session-count: 16";
}

// Runs the engine on its own thread, because the start call returns only when the run ends. ready_
// carries the callback to the test thread and result_ the return code. Each promise can be set
// only once, so a fixture object serves a single successful run.
class EngineControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    int pair[2];
    // Datagram sockets keep packet boundaries, as a TUN device does: one read gives one packet.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
    tun_.reset(pair[0]);
    peer_.reset(pair[1]);
    writeConfig(configText("127.0.0.1", path("engine.log")));
  }
  void TearDown() override {
    // Still joinable only if the test ended before finish(), and destroying a joinable thread
    // would terminate the process. The request is repeated because it returns 0 while no run can
    // take it; the loop also ends if the run finishes by itself.
    if (engine_.joinable()) {
      while (hev_socks5_tunnel_request_stop() != 1 &&
             result_.wait_for(10ms) != std::future_status::ready) {
      }
      engine_.join();
    }
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  void writeConfig(const std::string& text) { std::ofstream(path("engine.yml")) << text; }

  // Runs on the engine's thread. ready_ is set last, so whatever duringReady_ wrote is visible to
  // the test once startAndWaitReady returns.
  static void onReady(void* self) {
    auto* t = static_cast<EngineControlTest*>(self);
    ++t->readyCalls_;
    if (t->duringReady_) t->duringReady_();
    t->ready_.set_value();
  }

  // Starts a run on a thread of its own and waits for its ready callback.
  void startAndWaitReady() {
    // Shared with the thread, so the promise outlives this function, which returns while the
    // engine is still running.
    auto done = std::make_shared<std::promise<int>>();
    result_ = done->get_future();
    engine_ = std::thread([this, done] {
      done->set_value(hev_socks5_tunnel_start_with_ready(path("engine.yml").c_str(), tun_.get(),
                                                         onReady, this));
    });
    ASSERT_EQ(ready_.get_future().wait_for(10s), std::future_status::ready);
  }
  // Call once per run: get() uses up the future. The join also tells TearDown that nothing is left
  // to stop.
  int finish() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    engine_.join();
    return result_.get();
  }

  const testsupport::TempDir dir_;
  // The fixture owns both ends; the engine is only lent the number of tun_.
  UniqueFd tun_, peer_;
  std::thread engine_;
  std::future<int> result_;
  std::promise<void> ready_;
  std::atomic<int> readyCalls_{0};
  std::function<void()> duringReady_;
};

// stopBytesSent is compared with a reading taken first, so earlier tests in the same process do
// not disturb it. The refused request leaves the count at `sent`, and the accepted one makes it
// sent + 1.
TEST_F(EngineControlTest, StopBeforeTheRunSendsNothingAndAfterReadyStopsIt) {
  const unsigned sent = stopBytesSent();
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 0);
  EXPECT_EQ(stopBytesSent(), sent);
  startAndWaitReady();
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 1);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(readyCalls_.load(), 1);
  EXPECT_EQ(stopBytesSent(), sent + 1);
}

TEST_F(EngineControlTest, SecondRequestInARunDoesNotSendAgain) {
  const unsigned sent = stopBytesSent();
  int first = -1, second = -1;
  // Inside the callback the engine cannot act on the first byte yet.
  duringReady_ = [&] {
    first = hev_socks5_tunnel_request_stop();
    second = hev_socks5_tunnel_request_stop();
  };
  startAndWaitReady();
  // No further request is made here: the one sent from inside the callback has to end the run by
  // itself.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(stopBytesSent(), sent + 1);
}

TEST_F(EngineControlTest, RequestAfterTheRunReturnedSendsNothing) {
  startAndWaitReady();
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 1);
  EXPECT_EQ(finish(), 0);
  // Read after the run has ended, so the byte that stopped it is already counted.
  const unsigned sent = stopBytesSent();
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 0);
  EXPECT_EQ(stopBytesSent(), sent);
}

TEST_F(EngineControlTest, DescriptorHandedInStaysOpen) {
  struct stat before {
  }, after{};
  ASSERT_EQ(fstat(tun_.get(), &before), 0);
  startAndWaitReady();
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 1);
  EXPECT_EQ(finish(), 0);
  ASSERT_EQ(fstat(tun_.get(), &after), 0);
  // An equal inode shows that the number still refers to the same socket and was not closed and
  // then reused.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_NE(fcntl(tun_.get(), F_GETFD), -1);
  // And it still carries packets.
  EXPECT_EQ(::send(peer_.get(), "x", 1, 0), 1);
  char c = 0;
  // The engine has returned and no longer reads this end, so the packet is left for the test.
  EXPECT_EQ(::recv(tun_.get(), &c, 1, 0), 1);
}

TEST_F(EngineControlTest, SecondRunWhileOneIsActiveIsRefused) {
  // A descriptor of its own, so that the refusal comes from the active run and not from sharing
  // tun_.
  UniqueFd other(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int second = 0;
  std::atomic<int> secondReady{0};
  // Starting from inside the callback guarantees that the first run is active. The refused call
  // must return at once, since it holds up the first run's thread.
  duringReady_ = [&] {
    second = hev_socks5_tunnel_start_with_ready(
        path("engine.yml").c_str(), other.get(),
        [](void* n) { ++*static_cast<std::atomic<int>*>(n); }, &secondReady);
  };
  startAndWaitReady();
  EXPECT_EQ(second, -5);
  EXPECT_EQ(secondReady.load(), 0);
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 1);
  EXPECT_EQ(finish(), 0);
  EXPECT_NE(fcntl(other.get(), F_GETFD), -1);
}

// One way for a start to fail: the files to prepare, whether the descriptor is closed beforehand,
// and the expected code.
struct StartFailure {
  const char* name;
  // Prepares the case in the test's folder; returns the configuration path.
  std::function<std::string(const std::string& dir)> prepare;
  bool closedDescriptor;
  int expected;
};

std::string writeConfigFile(const std::string& dir, const std::string& text) {
  std::ofstream(dir + "/engine.yml") << text;
  return dir + "/engine.yml";
}

// Uses WithParamInterface because the fixture already derives from Test; TestWithParam would bring
// in a second Test base.
class StartFailureTest : public EngineControlTest,
                         public ::testing::WithParamInterface<StartFailure> {};

// Calls the engine on the test's own thread, which works because a failed start returns
// immediately.
TEST_P(StartFailureTest, ReturnsItsCodeWithoutTheCallback) {
  const auto& c = GetParam();
  const std::string config = c.prepare(dir_.path());
  int fd = tun_.get();
  if (c.closedDescriptor) {
    // Duplicating and then closing yields a number that is no longer open, while tun_ stays valid
    // for the fixture.
    fd = ::dup(tun_.get());
    ::close(fd);
  }
  // Counted after the preparation, so any difference afterwards is a descriptor left behind by the
  // start call.
  const size_t fds = openDescriptorCount();
  EXPECT_EQ(hev_socks5_tunnel_start_with_ready(config.c_str(), fd, onReady, this), c.expected);
  EXPECT_EQ(readyCalls_.load(), 0);
  EXPECT_EQ(openDescriptorCount(), fds);
  // A failed start must not leave a run registered, so a request gets 0, as before any run.
  EXPECT_EQ(hev_socks5_tunnel_request_stop(), 0);
}

// The codes group the causes: -1 for an unusable configuration, -2 for a log file whose folder is
// missing, -3 for a log path that is not a plain file with a single link, and -5 for a bad
// descriptor or address. A second concurrent run gets -5 too.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        StartFailure{"missing_configuration", [](const std::string& d) { return d + "/none.yml"; },
                     false, -1},
        StartFailure{"unparseable_configuration",
                     [](const std::string& d) { return writeConfigFile(d, "tunnel: [\n"); }, false,
                     -1},
        StartFailure{"log_folder_missing",
                     [](const std::string& d) {
                       return writeConfigFile(d,
                                              configText("127.0.0.1", d + "/no/such/engine.log"));
                     },
                     false, -2},
        StartFailure{"log_file_is_a_link",
                     [](const std::string& d) {
                       // The target exists, so following the link would work; the refusal is about
                       // the link itself.
                       std::ofstream(d + "/target") << "keep";
                       EXPECT_EQ(symlink((d + "/target").c_str(), (d + "/engine.log").c_str()), 0);
                       return writeConfigFile(d, configText("127.0.0.1", d + "/engine.log"));
                     },
                     false, -3},
        StartFailure{"log_file_has_a_second_link",
                     [](const std::string& d) {
                       std::ofstream(d + "/target") << "keep";
                       // A hard link looks like any regular file; only its link count of 2 gives
                       // it away.
                       EXPECT_EQ(link((d + "/target").c_str(), (d + "/engine.log").c_str()), 0);
                       return writeConfigFile(d, configText("127.0.0.1", d + "/engine.log"));
                     },
                     false, -3},
        StartFailure{"log_file_is_a_fifo",
                     [](const std::string& d) {
                       // A plain open of a FIFO for writing waits for a reader, so this case also
                       // shows that the start does not hang.
                       EXPECT_EQ(mkfifo((d + "/engine.log").c_str(), 0600), 0);
                       return writeConfigFile(d, configText("127.0.0.1", d + "/engine.log"));
                     },
                     false, -3},
        StartFailure{"descriptor_not_open",
                     [](const std::string& d) {
                       return writeConfigFile(d, configText("127.0.0.1", d + "/engine.log"));
                     },
                     true, -5},
        StartFailure{"tunnel_address_not_local",
                     [](const std::string& d) {
                       // An address from the documentation range, which the host does not have, so
                       // listeners cannot be bound to it.
                       return writeConfigFile(d, configText("192.0.2.77", d + "/engine.log"));
                     },
                     false, -5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UtunOpenerTest, FailureLeavesNoDescriptorOpen) {
  // As root, in a mount namespace of its own, the TUN control is made to
  // vanish; otherwise the device is out of reach of an unprivileged user.
  const bool root = geteuid() == 0;
  if (root) {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    // An empty file system over /dev/net hides the tun node, which is why root can expect exactly
    // ENOENT below. Without root the reason may differ, so only the sign is checked.
    ASSERT_TRUE(testsupport::run({"mount", "-t", "tmpfs", "tmpfs", "/dev/net"}));
  }
  const size_t fds = openDescriptorCount();
  char name[32] = {};
  const int r = velmora_utun_open(name, sizeof name);
  EXPECT_LT(r, 0);
  if (root) {
    EXPECT_EQ(r, -ENOENT);
  }
  EXPECT_EQ(openDescriptorCount(), fds);
  const auto u = openUtun();
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().domain, "utun");
  // The C function returns a negated errno and the error object a positive one: for ENOENT, -2
  // becomes 2.
  EXPECT_EQ(u.error().code, -r);
  EXPECT_EQ(u.error().description, std::string("velmora_utun_open: ") + std::strerror(-r));
  EXPECT_EQ(openDescriptorCount(), fds);
}

// Interface names belong to a network namespace, so numbering starts at utun0 in a new one. The
// first device must stay open while the second is created, or unit 0 would be free again.
TEST(UtunOpenerTest, OpensTheNextFreeUnitCloseOnExec) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  const auto a = openUtun();
  ASSERT_TRUE(a.ok()) << a.error().description;
  const auto b = openUtun();
  ASSERT_TRUE(b.ok()) << b.error().description;
  EXPECT_EQ(a->name, "utun0");
  EXPECT_EQ(b->name, "utun1");
  EXPECT_TRUE(fcntl(a->fd, F_GETFD) & FD_CLOEXEC);
  // A name that does not fit is cut, still NUL-terminated.
  char shortName[3] = {'x', 'x', 'x'};
  // Three bytes hold "ut" and the terminator. The buffer starts full of x, so the NUL must come
  // from the call.
  const int c = velmora_utun_open(shortName, sizeof shortName);
  ASSERT_GE(c, 0);
  EXPECT_STREQ(shortName, "ut");
  ::close(a->fd);
  ::close(b->fd);
  ::close(c);
}

}  // namespace
}  // namespace velmora::engine

namespace velmora::engine {
namespace {

// Passing -1 makes the engine create the device named in the configuration. The checks run right
// after the ready callback, so the address, MTU and link state must be in place by then.
TEST(OwnDeviceTest, WithoutADescriptorTheEngineBringsUpAndRemovesItsOwn) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  std::ofstream("/tmp/own.yml") << configText("10.255.0.1", "/tmp/own.log");
  // Declared before `result`, whose destructor waits for the run, so the callback cannot reach a
  // destroyed promise.
  std::promise<void> ready;
  std::future<int> result = std::async(std::launch::async, [&ready] {
    return hev_socks5_tunnel_start_with_ready(
        "/tmp/own.yml", -1, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); },
        &ready);
  });
  ASSERT_EQ(ready.get_future().wait_for(10s), std::future_status::ready);
  std::string out;
  EXPECT_TRUE(
      testsupport::run({testsupport::ipTool(), "-o", "addr", "show", "dev", "utun9"}, &out));
  EXPECT_NE(out.find("inet 10.255.0.1"), std::string::npos) << out;
  EXPECT_TRUE(
      testsupport::run({testsupport::ipTool(), "-o", "link", "show", "dev", "utun9"}, &out));
  EXPECT_NE(out.find("mtu 1500"), std::string::npos) << out;
  // The queue length is not in the configuration; the engine sets it itself.
  EXPECT_NE(out.find("qlen 5000"), std::string::npos) << out;
  // The comma keeps the separate flag LOWER_UP from matching.
  EXPECT_NE(out.find(",UP"), std::string::npos) << out;
  while (hev_socks5_tunnel_request_stop() != 1) std::this_thread::yield();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), 0);
  // Its descriptor closed, the device is gone.
  const ProcessResult gone = runProcess({testsupport::ipTool(), "link", "show", "dev", "utun9"});
  EXPECT_FALSE(gone.succeeded());
}

}  // namespace
}  // namespace velmora::engine
