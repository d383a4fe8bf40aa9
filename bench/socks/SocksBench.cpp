// The local SOCKS5 proxy as its users meet it, on loopback: SOCKS5 -> forwarder -> one mux
// channel over TCP -> the test peer (a separate process, as the phone is) -> local servers.
// Each figure is measured in the same run three ways: direct (no proxy), through the proxy,
// and through microsocks (a plain SOCKS5 server; Debian's package), and printed with its
// ratios to the other two:
//   - request -> reply: the time from a CONNECT request to its reply, the phone (or
//     microsocks) answering as soon as it has dialled; direct is the plain connect;
//   - sequential connections per second over the whole path (connect, request, a short
//     answer from the server, close);
//   - one download and one upload of 1 GiB, and 16 downloads at once over the one channel;
//     the CPU the process hosting the proxy spends per GiB beyond the direct run's;
//   - 1000 idle streams and the proxy's resident memory per stream.
//   socks_bench [--mib N] [--parallel N] [--idle N] [--connections N] [--requests N]
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchStats.h"
#include "platform/HeapPolicy.h"
#include "platform/Process.h"
#include "tests/socks/ProxyPath.h"
#include "tests/socks/StreamingProcess.h"
#include "tests/socks/TestSocket.h"
#include "tests/support/Loopback.h"

using namespace velmora;
using namespace velmora::sockstest;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t gib = 1ull << 30;

struct Options {
  std::uint64_t bytes = gib;
  int parallel = 16;
  int idleStreams = 1000;
  int connections = 2000;
  int requests = 500;
};

// The kernel lists VmRSS in kB, so the number needs no scaling. strtoull skips the blanks after
// the six-character label and stops before the unit. Without such a line the result is 0.
std::uint64_t residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// CPU seconds (user + system) this process has used, all threads.
double selfSeconds() {
  // RUSAGE_SELF leaves out child processes, so the curl clients and the test peers do not count
  // here.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) of a running child, from /proc.
double childSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  // The process name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // fields are counted from the last one. An unreadable file leaves the line empty and yields 0.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  // The kernel counts these times in clock ticks: at 100 ticks per second, 250 ticks are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A SOCKS5 server to compare with: socksPort 0 means none (direct).
struct Route {
  const char* name;
  std::uint16_t socksPort;
  pid_t server;  // a process whose CPU counts as the proxy's, or -1 (the proxy is in here)
};

// ---- SOCKS5 client steps ----

const Bytes greeting{5, 1, 0};

Bytes connectRequest(std::uint16_t port) {
  return {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

bool readExactly(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A connection to `target`, through the route's SOCKS5 server when it has one; the time
// from the request (or the connect) to the reply (or the connected socket) in `waited`.
UniqueFd dial(const Route& route, std::uint16_t target, double* waited = nullptr) {
  const auto begin = SteadyClock::now();
  if (route.socksPort == 0) {
    UniqueFd fd = testsupport::connectLoopbackTcp(target);
    if (waited) *waited = bench::ms(SteadyClock::now() - begin);
    return fd;
  }
  UniqueFd fd = testsupport::connectLoopbackTcp(route.socksPort);
  if (!fd) return fd;
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The greeting's answer first: microsocks reads no request sent along with the greeting.
  std::uint8_t choice[2];
  if (!testsupport::sendAll(fd.get(), greeting.data(), greeting.size()) ||
      !readExactly(fd.get(), choice, sizeof choice)) {
    return {};
  }
  const Bytes request = connectRequest(target);
  const auto sent = SteadyClock::now();
  if (!testsupport::sendAll(fd.get(), request.data(), request.size())) return {};
  std::uint8_t reply[10];
  if (!readExactly(fd.get(), reply, sizeof reply) || reply[1] != 0) return {};
  if (waited) *waited = bench::ms(SteadyClock::now() - sent);
  return fd;
}

// ---- local servers ----

// Accepts on a loopback port and serves each connection on a thread of its own.
class Server {
 public:
  using Serve = std::function<void(UniqueFd)>;
  explicit Server(Serve serve) : serve_(std::move(serve)) {
    listener_ = testsupport::listenLoopbackTcp(4096);
    port_ = testsupport::boundPort(listener_.get());
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        served_.emplace_back([this, fd] { serve_(UniqueFd(fd)); });
      }
    });
  }
  ~Server() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    for (auto& t : served_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Serve serve_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::thread> served_;  // the accepting thread's only
};

// Accepts connections and keeps them open without reading: the far end of idle streams.
class IdleSink {
 public:
  IdleSink() {
    listener_ = testsupport::listenLoopbackTcp(4096);
    port_ = testsupport::boundPort(listener_.get());
    // The thread starts last, when the listener it accepts on is already in place. After that only
    // the thread touches accepted_, until the destructor has joined it.
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // This is also the normal way out: the shutdown in the destructor makes the blocked accept
        // fail.
        if (fd < 0) return;
        accepted_.emplace_back(fd);
      }
    });
  }
  // Shutting the listener down wakes the accept loop, which merely closing the descriptor would
  // not reliably do. The join must come before the members are destroyed, since the thread uses
  // listener_ and accepted_.
  ~IdleSink() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<UniqueFd> accepted_;
};

// ---- the figures ----

double medianRequestToReply(const Route& route, std::uint16_t target, int count) {
  std::vector<double> waits;
  for (int i = 0; i < count; ++i) {
    double waited = 0;
    if (!dial(route, target, &waited)) {
      std::fprintf(stderr, "%s: CONNECT failed\n", route.name);
      return -1;
    }
    waits.push_back(waited);
  }
  return bench::median(waits);
}

// Connections per second, one after the other: connect, request, read the server's answer
// to its end, close.
double sequentialRate(const Route& route, std::uint16_t answerPort, int count) {
  const auto begin = SteadyClock::now();
  for (int i = 0; i < count; ++i) {
    UniqueFd fd = dial(route, answerPort);
    if (!fd) {
      std::fprintf(stderr, "%s: connection %d failed\n", route.name, i);
      return -1;
    }
    std::uint8_t answer[3];
    if (!readExactly(fd.get(), answer, sizeof answer)) {
      std::fprintf(stderr, "%s: no answer on connection %d\n", route.name, i);
      return -1;
    }
  }
  return count / std::chrono::duration<double>(SteadyClock::now() - begin).count();
}

struct Timed {
  double seconds = 0;
  double cpuSeconds = 0;  // the hosting process's, plus the route's server's
};

// `count` concurrent curl downloads of `bytes` each.
std::optional<Timed> download(const Route& route, int count, std::uint64_t bytes,
                              std::uint16_t httpPort) {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "-o", "/dev/null"};
  if (route.socksPort != 0) {
    argv.push_back("--socks5");
    argv.push_back("127.0.0.1:" + std::to_string(route.socksPort));
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + "/bytes/" +
                 std::to_string(bytes));
  std::vector<StreamingResult> results(static_cast<std::size_t>(count));
  const double cpu0 = selfSeconds() + (route.server > 0 ? childSeconds(route.server) : 0);
  const auto start = SteadyClock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back(
        [&, i] { results[static_cast<std::size_t>(i)] = runStreaming(argv, {}, 600s); });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cpu = selfSeconds() + (route.server > 0 ? childSeconds(route.server) : 0) - cpu0;
  for (const auto& r : results) {
    if (!r.started || r.exitStatus != 0) {
      std::fprintf(stderr, "%s: curl failed (%d): %s\n", route.name, r.exitStatus, r.err.c_str());
      return std::nullopt;
    }
  }
  return Timed{seconds, cpu};
}

// One upload of `bytes` to the sink, which answers with the count once it has them all (a
// plain SOCKS5 server need not pass on a half-close).
std::optional<Timed> upload(const Route& route, std::uint64_t bytes, std::uint16_t sinkPort) {
  const double cpu0 = selfSeconds() + (route.server > 0 ? childSeconds(route.server) : 0);
  const auto start = SteadyClock::now();
  UniqueFd fd = dial(route, sinkPort);
  if (!fd) return std::nullopt;
  const std::vector<std::uint8_t> block(256 * 1024, 0x5A);
  for (std::uint64_t sent = 0; sent < bytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - sent));
    if (!testsupport::sendAll(fd.get(), block.data(), n)) return std::nullopt;
    sent += n;
  }
  std::uint64_t counted = 0;
  if (!readExactly(fd.get(), reinterpret_cast<std::uint8_t*>(&counted), sizeof counted) ||
      counted != bytes) {
    std::fprintf(stderr, "%s: the sink counted %llu bytes\n", route.name,
                 static_cast<unsigned long long>(counted));
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  const double cpu = selfSeconds() + (route.server > 0 ? childSeconds(route.server) : 0) - cpu0;
  return Timed{seconds, cpu};
}

std::optional<std::uint16_t> portFromLog(const std::string& logPath, const std::string& marker) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream log(logPath);
    std::string line;
    while (std::getline(log, line)) {
      if (line.rfind(marker, 0) == 0) {
        return static_cast<std::uint16_t>(std::strtoul(line.c_str() + marker.size(), nullptr, 10));
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::optional<std::uint16_t> startPeer(const std::string& logPath,
                                       std::optional<ChildProcess>& peer) {
  std::string error;
  peer = ChildProcess::start({VELMORA_TEST_PEER_PATH, "--tcp-listen", "0"}, logPath, &error);
  if (!peer) {
    std::fprintf(stderr, "test peer: %s\n", error.c_str());
    return std::nullopt;
  }
  auto port = portFromLog(logPath, "listening tcp 127.0.0.1:");
  if (!port) std::fprintf(stderr, "test peer did not report its port\n");
  return port;
}

// microsocks takes a port number only: a free one is asked of the kernel and tried until
// microsocks answers a greeting on it.
std::optional<std::uint16_t> startMicrosocks(const std::string& logPath,
                                             std::optional<ChildProcess>& server) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = 0;
    {
      UniqueFd probe = testsupport::listenLoopbackTcp();
      port = testsupport::boundPort(probe.get());
    }
    std::string error;
    server = ChildProcess::start({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
                                 logPath, &error);
    if (!server) {
      std::fprintf(stderr, "microsocks: %s\n", error.c_str());
      return std::nullopt;
    }
    for (int i = 0; i < 200 && server->running(); ++i) {
      UniqueFd fd = testsupport::connectLoopbackTcp(port);
      std::uint8_t choice[2];
      if (fd && testsupport::sendAll(fd.get(), greeting.data(), greeting.size()) &&
          readExactly(fd.get(), choice, 2))
        return port;
      std::this_thread::sleep_for(10ms);
    }
    server->stop();
  }
  std::fprintf(stderr, "microsocks did not come up\n");
  return std::nullopt;
}

bool openIdleStreams(int count, std::uint16_t socksPort, std::uint16_t sinkPort,
                     std::vector<TestSocket>& clients) {
  Bytes hello = greeting;
  const Bytes request = connectRequest(sinkPort);
  hello.insert(hello.end(), request.begin(), request.end());
  for (int i = 0; i < count; ++i) {
    clients.push_back(TestSocket::connectTCP(socksPort, 30s));
    if (!clients.back().valid() || !clients.back().sendAll(hello)) return false;
  }
  for (auto& c : clients) {
    const Bytes reply = c.readUpTo(12);
    if (reply.size() != 12 || reply[3] != 0) {
      std::fprintf(stderr, "idle stream not opened (%zu reply bytes)\n", reply.size());
      return false;
    }
  }
  return true;
}

double mbps(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
}

const char* verdict(bool met) {
  return met ? "met" : "missed";
}

// One rate through direct, the proxy and microsocks, with the two ratios.
void printRates(const char* what, const char* unit, double direct, double proxy,
                double microsocks) {
  std::printf("%-44s direct %9.1f, proxy %9.1f, microsocks %9.1f %s; proxy/direct %.2f, "
              "proxy/microsocks %.2f\n",
              what, direct, proxy, microsocks, unit, proxy / direct, proxy / microsocks);
}

}  // namespace

int main(int argc, char** argv) {
  // The proxy runs in this process, under the heap policy VelmoraConnect sets.
  keepFreedHeapForReuse();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--mib") options.bytes = v << 20;
    if (arg == "--parallel") options.parallel = static_cast<int>(v);
    if (arg == "--idle") options.idleStreams = static_cast<int>(v);
    if (arg == "--connections") options.connections = static_cast<int>(v);
    if (arg == "--requests") options.requests = static_cast<int>(v);
  }
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  char dir[] = "/tmp/velmora-socks-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string peerLog = std::string(dir) + "/peer.log";
  const std::string microsocksLog = std::string(dir) + "/microsocks.log";
  std::optional<ChildProcess> peer;
  std::optional<ChildProcess> microsocks;
  const auto peerPort = startPeer(peerLog, peer);
  const auto microsocksPort = startMicrosocks(microsocksLog, microsocks);
  if (!peerPort || !microsocksPort) return 1;

  // One channel, as a USB connection has.
  ProxyPath path({1, false, false, {*peerPort}});
  std::string error;
  if (!path.start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const Route direct{"direct", 0, -1};
  const Route proxy{"proxy", path.socksPort(), -1};
  const Route plain{"microsocks", *microsocksPort, microsocks->pid()};
  const Route routes[] = {direct, proxy, plain};
  int missed = 0;
  auto goal = [&](bool met) {
    missed += met ? 0 : 1;
    return verdict(met);
  };

  {
    // The server ends each connection at once; the reply has come by then.
    Server target([](UniqueFd) {});
    double wait[3];
    for (int i = 0; i < 3; ++i) {
      wait[i] = medianRequestToReply(routes[i], target.port(), options.requests);
      if (wait[i] < 0) return 1;
      std::fprintf(stderr, "%s: request -> reply %.3f ms\n", routes[i].name, wait[i]);
    }
    std::printf("request -> reply (median of %d; direct: the connect itself)\n",
                options.requests);
    std::printf("%-44s direct %9.3f, proxy %9.3f, microsocks %9.3f ms; proxy - direct %.3f ms "
                "(goal <= 1 ms: %s)\n",
                "", wait[0], wait[1], wait[2], wait[1] - wait[0], goal(wait[1] - wait[0] <= 1.0));
  }
  {
    Server answer([](UniqueFd fd) { testsupport::sendAll(fd.get(), "ok\n", 3); });
    double rate[3];
    for (int i = 0; i < 3; ++i) {
      rate[i] = sequentialRate(routes[i], answer.port(), options.connections);
      if (rate[i] < 0) return 1;
    }
    printRates("sequential connections", "/s", rate[0], rate[1], rate[2]);
    std::printf("  goal proxy >= 0.5 of microsocks: %s\n", goal(rate[1] >= 0.5 * rate[2]));
  }

  const auto mib = static_cast<unsigned long long>(options.bytes >> 20);
  std::optional<Timed> down[3];
  for (int i = 0; i < 3; ++i) {
    down[i] = download(routes[i], 1, options.bytes, path.httpPort());
    if (!down[i]) return 1;
  }
  // CPU per GiB beyond the direct run's (the HTTP server's), in seconds.
  const double perGiB = static_cast<double>(gib) / static_cast<double>(options.bytes);
  auto cpuPerGiB = [&](const Timed& t, const Timed& base) {
    return (t.cpuSeconds - base.cpuSeconds) * perGiB;
  };
  const std::string downWhat = "one download of " + std::to_string(mib) + " MiB";
  printRates(downWhat.c_str(), "MB/s", mbps(options.bytes, down[0]->seconds),
             mbps(options.bytes, down[1]->seconds), mbps(options.bytes, down[2]->seconds));
  const double downCpu = cpuPerGiB(*down[1], *down[0]);
  std::printf("  CPU per GiB: proxy %.2f s, microsocks %.2f s (goal proxy <= 1.0 s: %s)\n", downCpu,
              cpuPerGiB(*down[2], *down[0]), goal(downCpu <= 1.0));

  {
    Server sink([expected = options.bytes](UniqueFd fd) {
      std::vector<std::uint8_t> buffer(256 * 1024);
      std::uint64_t counted = 0;
      while (counted < expected) {
        const ssize_t r = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (r <= 0) break;
        counted += static_cast<std::uint64_t>(r);
      }
      testsupport::sendAll(fd.get(), &counted, sizeof counted);
    });
    std::optional<Timed> up[3];
    for (int i = 0; i < 3; ++i) {
      up[i] = upload(routes[i], options.bytes, sink.port());
      if (!up[i]) return 1;
    }
    const std::string upWhat = "one upload of " + std::to_string(mib) + " MiB";
    const double upRate = mbps(options.bytes, up[1]->seconds);
    const double downRate = mbps(options.bytes, down[1]->seconds);
    printRates(upWhat.c_str(), "MB/s", mbps(options.bytes, up[0]->seconds), upRate,
               mbps(options.bytes, up[2]->seconds));
    const double upCpu = cpuPerGiB(*up[1], *up[0]);
    std::printf("  proxy upload / proxy download %.2f (goal >= 0.5: %s)\n", upRate / downRate,
                goal(upRate >= 0.5 * downRate));
    std::printf("  CPU per GiB: proxy %.2f s (download %.2f s; goal <= 2x: %s), microsocks %.2f s\n",
                upCpu, downCpu, goal(upCpu <= 2 * downCpu), cpuPerGiB(*up[2], *up[0]));
  }

  {
    std::optional<Timed> many[3];
    for (int i = 0; i < 3; ++i) {
      many[i] = download(routes[i], options.parallel, options.bytes, path.httpPort());
      if (!many[i]) return 1;
    }
    const auto total = options.bytes * static_cast<std::uint64_t>(options.parallel);
    const std::string what = std::to_string(options.parallel) + " downloads at once, one channel";
    printRates(what.c_str(), "MB/s", mbps(total, many[0]->seconds), mbps(total, many[1]->seconds),
               mbps(total, many[2]->seconds));
    const double perTotalGiB = static_cast<double>(gib) / static_cast<double>(total);
    std::printf("  goal proxy >= microsocks: %s; CPU per GiB: proxy %.2f s, microsocks %.2f s\n",
                goal(many[1]->seconds <= many[2]->seconds),
                (many[1]->cpuSeconds - many[0]->cpuSeconds) * perTotalGiB,
                (many[2]->cpuSeconds - many[0]->cpuSeconds) * perTotalGiB);
  }

  {
    IdleSink sink;
    std::vector<TestSocket> clients;
    clients.reserve(static_cast<std::size_t>(options.idleStreams));
    const std::uint64_t before = residentKiB();
    const auto start = SteadyClock::now();
    if (!openIdleStreams(options.idleStreams, path.socksPort(), sink.port(), clients)) return 1;
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    const std::uint64_t after = residentKiB();
    std::printf(
        "%d concurrent idle streams: opened in %.2f s, %lld active; proxy resident %llu KiB "
        "-> %llu KiB, %.1f KiB per stream\n",
        options.idleStreams, seconds, static_cast<long long>(path.forwarder->activeConnections()),
        static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
        static_cast<double>(after - before) / options.idleStreams);
  }
  std::printf("goals missed: %d\n", missed);
  peer->stop();
  microsocks->stop();
  ::unlink(peerLog.c_str());
  ::unlink(microsocksLog.c_str());
  ::rmdir(dir);
  return 0;
}
