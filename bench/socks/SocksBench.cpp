// Throughput and memory of the local SOCKS5 proxy on loopback: curl downloads of 1 GiB from
// a local HTTP server directly and through SOCKS5 -> forwarder -> mux channel(s) over TCP ->
// the test peer (a separate process, as the phone is), one at a time and 16 at once over two
// channels; then 1000 idle streams and the proxy's resident memory per stream. Each download
// line is followed by where its CPU went per GiB: the proxy, the server and the test phone.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/HeapPolicy.h"
#include "platform/Process.h"
#include "tests/socks/ProxyPath.h"
#include "tests/socks/StreamingProcess.h"
#include "tests/socks/TestSocket.h"
#include "tests/support/Loopback.h"

using namespace velmora;
using namespace velmora::sockstest;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t gib = 1ull << 30;

struct Options {
  std::uint64_t bytes = gib;
  int parallel = 16;
  int idleStreams = 1000;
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

// Seconds for `count` concurrent curl downloads of `bytes` each; nothing on failure.
std::optional<double> download(int count, std::uint64_t bytes, std::uint16_t httpPort,
                               std::uint16_t socksPort) {
  std::vector<std::string> argv{"curl", "-sS", "--noproxy", "", "-o", "/dev/null"};
  // Port 0 stands for the direct run, so the same command serves both sides of a comparison and
  // differs only in the SOCKS arguments.
  if (socksPort != 0) {
    argv.push_back("--socks5-hostname");
    argv.push_back("127.0.0.1:" + std::to_string(socksPort));
  }
  argv.push_back("http://127.0.0.1:" + std::to_string(httpPort) + "/bytes/" +
                 std::to_string(bytes));
  // The vector gets its full size before any thread starts. Each thread then writes only its own
  // element and nothing is reallocated, so no lock is needed; the results are read after the
  // joins.
  std::vector<StreamingResult> results(static_cast<std::size_t>(count));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back(
        [&, i] { results[static_cast<std::size_t>(i)] = runStreaming(argv, {}, 600s); });
  }
  for (auto& t : threads) t.join();
  // The clock stops after the last join, so the time is that of the slowest download and includes
  // starting the curl processes.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One failed download voids the whole measurement, because the rates computed later assume that
  // all `count` transfers moved their full size.
  for (const auto& r : results) {
    if (!r.started || r.exitStatus != 0) {
      std::fprintf(stderr, "curl failed (%d): %s\n", r.exitStatus, r.err.c_str());
      return std::nullopt;
    }
  }
  return seconds;
}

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

// Opens the streams in two passes: first it connects and sends on all of them, then it collects
// the replies, so the openings overlap instead of waiting for one another. The sockets stay in
// `clients`, and the caller keeps the streams open by keeping that vector. The first failure ends
// the attempt.
bool openIdleStreams(int count, std::uint16_t socksPort, std::uint16_t sinkPort,
                     std::vector<TestSocket>& clients) {
  const Bytes request{5,
                      1,
                      0,
                      1,
                      127,
                      0,
                      0,
                      1,
                      static_cast<std::uint8_t>(sinkPort >> 8),
                      static_cast<std::uint8_t>(sinkPort & 0xFF)};
  // The greeting offers one method, 0 for no authentication. The request follows in the same
  // write, without waiting for the method reply, which saves a round trip per stream.
  Bytes hello{5, 1, 0};
  hello.insert(hello.end(), request.begin(), request.end());
  for (int i = 0; i < count; ++i) {
    clients.push_back(TestSocket::connectTCP(socksPort, 30s));
    if (!clients.back().valid() || !clients.back().sendAll(hello)) return false;
  }
  for (auto& c : clients) {
    // Two bytes of method choice and ten bytes of IPv4 reply make 12. Index 2 is the reply's
    // version, so index 3 is its status, where 0 means success. The size test comes first and
    // guards that index.
    const Bytes reply = c.readUpTo(12);
    if (reply.size() != 12 || reply[3] != 0) {
      std::fprintf(stderr, "idle stream not opened (%zu reply bytes)\n", reply.size());
      return false;
    }
  }
  return true;
}

// Starts a test peer with port argument 0 and learns the actual port from the peer's log. The
// child is stored in `peer`, so it keeps running after this function returns.
std::optional<std::uint16_t> startPeer(const std::string& logPath,
                                       std::optional<ChildProcess>& peer) {
  std::string error;
  peer = ChildProcess::start({VELMORA_TEST_PEER_PATH, "--tcp-listen", "0"}, logPath, &error);
  if (!peer) {
    std::fprintf(stderr, "test peer: %s\n", error.c_str());
    return std::nullopt;
  }
  const std::string marker = "listening tcp 127.0.0.1:";
  // Up to 500 tries with 10 ms between them give the peer about five seconds. The log is opened
  // anew on each try and read from its beginning, so a marker line written since the last try is
  // found.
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
  std::fprintf(stderr, "test peer did not report its port\n");
  return std::nullopt;
}

// Decimal megabytes per second: 1 GiB in 2 s is 1073741824 / 2 / 1e6, about 537 MB/s.
double rate(std::uint64_t bytes, double seconds) {
  return static_cast<double>(bytes) / seconds / 1e6;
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

// Where a run's CPU went: this process (the HTTP server, plus the proxy when proxied) and
// the test peers (the phone), in ms per GiB moved.
struct CpuSplit {
  double self = 0;
  double phone = 0;
};

struct Timed {
  double seconds = 0;
  CpuSplit cpu;
};

// Brackets one download run with CPU readings and charges the differences to it, so time used by
// earlier runs does not count. The phones must still be running at the second reading, as their
// times come from /proc.
std::optional<Timed> timedDownload(int count, std::uint64_t bytes, std::uint16_t httpPort,
                                   std::uint16_t socksPort, const std::vector<pid_t>& phones) {
  auto phoneSeconds = [&] {
    double total = 0;
    for (const pid_t pid : phones) total += childSeconds(pid);
    return total;
  };
  const double self0 = selfSeconds();
  const double phone0 = phoneSeconds();
  const auto seconds = download(count, bytes, httpPort, socksPort);
  if (!seconds) return std::nullopt;
  // Turns CPU seconds into milliseconds per GiB moved by all downloads together. For 16 downloads
  // of 1 GiB the factor is 1000 / 16 = 62.5, so 8 CPU seconds become 500 ms.
  const double perGiB = 1e3 * static_cast<double>(gib) / (static_cast<double>(bytes) * count);
  return Timed{*seconds, {(selfSeconds() - self0) * perGiB, (phoneSeconds() - phone0) * perGiB}};
}

// The proxy's own CPU is what this process spends beyond the direct run's (the server's).
void printCpu(const Timed& direct, const Timed& proxied) {
  std::printf(
      "  CPU per GiB: proxy %.0f ms (this process %.0f ms, of which the HTTP server about "
      "%.0f ms), test phone %.0f ms\n",
      proxied.cpu.self - direct.cpu.self, proxied.cpu.self, direct.cpu.self, proxied.cpu.phone);
}

}  // namespace

int main(int argc, char** argv) {
  // The proxy runs in this process, under the heap policy VelmoraConnect sets.
  keepFreedHeapForReuse();
  Options options;
  // Options come as name and value pairs. A last name without a value is ignored, and an unknown
  // name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const unsigned long long v = std::strtoull(argv[i + 1], nullptr, 10);
    if (arg == "--mib") options.bytes = v << 20;
    if (arg == "--parallel") options.parallel = static_cast<int>(v);
    if (arg == "--idle") options.idleStreams = static_cast<int>(v);
  }
  // Raises the soft descriptor limit to the hard one. Each idle stream needs at least a client
  // socket and a sink socket in this process, so 1000 streams take over 2000 descriptors.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  // mkdtemp writes the final name into this array, so it must be writable and not a pointer to a
  // literal.
  char dir[] = "/tmp/velmora-socks-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  // One peer process per channel, as each channel is its own connection to the phone.
  std::optional<ChildProcess> peers[2];
  std::vector<std::uint16_t> peerPorts;
  for (int i = 0; i < 2; ++i) {
    const auto port = startPeer(std::string(dir) + "/peer" + std::to_string(i) + ".log", peers[i]);
    if (!port) return 1;
    peerPorts.push_back(*port);
  }

  {
    // The block limits this path's lifetime: it is torn down before the two-channel path starts.
    ProxyPath path({1, false, false, {peerPorts[0]}});
    std::string error;
    if (!path.start(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const std::vector<pid_t> phone{peers[0]->pid()};
    const auto direct = timedDownload(1, options.bytes, path.httpPort(), 0, phone);
    const auto proxied = timedDownload(1, options.bytes, path.httpPort(), path.socksPort(), phone);
    if (!direct || !proxied) return 1;
    // Both runs move the same bytes, so the inverse ratio of times is the ratio of rates: 2 s
    // direct and 3 s proxied give 0.67.
    const double ratio = direct->seconds / proxied->seconds;
    std::printf(
        "single download of %llu MiB: direct %.0f MB/s, through the proxy %.0f MB/s, "
        "ratio %.2f (goal >= 0.50: %s)\n",
        static_cast<unsigned long long>(options.bytes >> 20), rate(options.bytes, direct->seconds),
        rate(options.bytes, proxied->seconds), ratio, ratio >= 0.5 ? "met" : "missed");
    printCpu(*direct, *proxied);
  }
  {
    ProxyPath path({2, false, false, peerPorts});
    std::string error;
    if (!path.start(&error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    // Rates need the bytes of all downloads together, while timedDownload takes the size of one.
    const auto total = options.bytes * static_cast<std::uint64_t>(options.parallel);
    const std::vector<pid_t> phones{peers[0]->pid(), peers[1]->pid()};
    const auto direct = timedDownload(options.parallel, options.bytes, path.httpPort(), 0, phones);
    const auto proxied =
        timedDownload(options.parallel, options.bytes, path.httpPort(), path.socksPort(), phones);
    if (!direct || !proxied) return 1;
    const double ratio = direct->seconds / proxied->seconds;
    std::printf(
        "%d parallel downloads of %llu MiB over 2 channels: direct %.0f MB/s, through the "
        "proxy %.0f MB/s, ratio %.2f (goal >= 0.60: %s)\n",
        options.parallel, static_cast<unsigned long long>(options.bytes >> 20),
        rate(total, direct->seconds), rate(total, proxied->seconds), ratio,
        ratio >= 0.6 ? "met" : "missed");
    printCpu(*direct, *proxied);

    // Destruction runs in reverse order: the clients close first, then the sink stops, and the
    // path they run through goes last.
    IdleSink sink;
    std::vector<TestSocket> clients;
    // Reserving before the first memory reading keeps the vector from reallocating between the two
    // readings.
    clients.reserve(static_cast<std::size_t>(options.idleStreams));
    const std::uint64_t before = residentKiB();
    const auto start = std::chrono::steady_clock::now();
    if (!openIdleStreams(options.idleStreams, path.socksPort(), sink.port(), clients)) return 1;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read once every stream has answered and while all are still open. Growth from 20000 to 52000
    // KiB over 1000 streams would print 32.0 KiB per stream.
    const std::uint64_t after = residentKiB();
    std::printf(
        "%d concurrent idle streams: opened in %.2f s, %lld active; proxy resident %llu KiB "
        "-> %llu KiB, %.1f KiB per stream\n",
        options.idleStreams, seconds, static_cast<long long>(path.forwarder->activeConnections()),
        static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
        static_cast<double>(after - before) / options.idleStreams);
  }
  for (int i = 0; i < 2; ++i) {
    // Each peer is stopped before its log is removed, and both logs must be gone before rmdir,
    // which only removes an empty directory.
    peers[i]->stop();
    ::unlink((std::string(dir) + "/peer" + std::to_string(i) + ".log").c_str());
  }
  ::rmdir(dir);
  return 0;
}
