// Helper of bench/dns/run.
//   velmora_dns_bench proxy URL CERT_HOST CA_FILE
//       runs the DNS proxy (port 53, else 15353) until SIGTERM; prints "ready PORT".
//   velmora_dns_bench misses PORT URL CERT_HOST CA_FILE COUNT
//       cache-miss latency through the proxy against the same upstream asked
//       directly over one reused HTTPS connection; prints medians and the difference.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "daemon/dns/DNSProxy.h"
#include "daemon/dns/DoHEndpoint.h"
#include "platform/UniqueFd.h"

using namespace velmora;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A signal handler may only do very little, so it just sets this flag; runProxy looks at it every
// 100 ms and then returns normally, which runs the proxy's destructor.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) {
  stopRequested = 1;
}

// Builds one DNS question in wire format, id first in big-endian order. Each label of the name
// must be 1 to 63 bytes long, which is not checked here.
std::string query(uint16_t id, const std::string& name) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xFF);
  // These ten bytes complete the 12-byte header. The explicit length matters: built from the bare
  // literal, the string would end at its first zero byte.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  size_t start = 0;
  while (start <= name.size()) {
    // The last label has no dot after it, so npos is cut to the name's length. For "a.bc" the
    // labels end at 1 and 4; start then becomes 5, past the size of 4, and the loop ends.
    const size_t dot = std::min(name.find('.', start), name.size());
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  // A zero length byte ends the name; the other four bytes are the question's type and class.
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

// Takes the upper middle value of an even count instead of averaging: 1, 2, 4, 9 gives 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // The index is rounded down and held inside the list: for 25 values and p 0.9 it is 22, and p 1
  // gives the last value.
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

int runProxy(const DNSProxy::Settings& settings) {
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  DNSProxy proxy(settings,
                 [](const std::string& line) { std::fprintf(stderr, "[dns] %s\n", line.c_str()); });
  proxy.setFilteredTypes({28});
  // Waits here until start reports back through one of its two callbacks. A promise takes a single
  // value, so a second report would throw.
  std::promise<std::string> started;
  proxy.start([&] { started.set_value({}); }, [&](const std::string& f) { started.set_value(f); });
  const std::string failure = started.get_future().get();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s\n", failure.c_str());
    return 1;
  }
  std::printf("ready %u\n", static_cast<unsigned>(proxy.boundPort().value_or(0)));
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for the ready
  // line would not see it while the proxy runs.
  std::fflush(stdout);
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

size_t discard(char*, size_t size, size_t count, void*) {
  // libcurl ends a transfer with an error unless the callback reports every byte as taken.
  return size * count;
}

int runMisses(uint16_t port, const DNSProxy::Settings& settings, int count) {
  const auto endpoint = DoHEndpoint::make(settings.dohURL, settings.dohCertHost);
  if (!endpoint) return 2;

  // Through the proxy: every name is new, so every query is a miss.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The process id keeps names apart between runs, so a proxy left running cannot answer from what
  // it cached for an earlier one.
  const std::string run = std::to_string(::getpid());
  std::vector<double> viaProxy;
  // The first ten exchanges are warm-up and are not recorded: a count of 100 sends 110 queries and
  // keeps 100 times.
  for (int i = 0; i < count + 10; ++i) {
    const std::string q =
        query(static_cast<uint16_t>(i), "miss" + std::to_string(i) + "-" + run + ".bench.test");
    const auto t0 = SteadyClock::now();
    ::sendto(fd.get(), q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd.get(), POLLIN, 0};
    // A timeout and a poll error both end the run; going on to recv without data would block. Only
    // one query is outstanding, so the next datagram is taken as its answer.
    if (::poll(&p, 1, 5000) <= 0) {
      std::fprintf(stderr, "no reply from the proxy\n");
      return 1;
    }
    char buffer[4096];
    (void)::recv(fd.get(), buffer, sizeof buffer, 0);
    if (i >= 10)
      viaProxy.push_back(
          std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }

  // Directly: the same kind of POST over one reused connection.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all requests, which lets libcurl keep the connection open. A new handle each
  // time would add a TLS handshake to every sample.
  CURL* easy = curl_easy_init();
  curl_slist* resolve = curl_slist_append(nullptr, endpoint->resolveEntry.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/dns-message");
  headers = curl_slist_append(headers, "Accept: application/dns-message");
  curl_easy_setopt(easy, CURLOPT_URL, endpoint->requestURL.c_str());
  // Supplies the host's address up front, so no name lookup enters the measured time. The handle
  // keeps a pointer to this list and to the headers, so both are freed only after the last
  // request.
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_CAINFO, settings.caBundle.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
  std::vector<double> direct;
  for (int i = 0; i < count + 10; ++i) {
    const std::string q =
        query(static_cast<uint16_t>(i), "direct" + std::to_string(i) + ".bench.test");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, q.data());
    // The size must be given, since libcurl would otherwise measure the body with strlen and stop
    // at its first zero byte. The body is not copied either; q has to live until the request is
    // done.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(q.size()));
    const auto t0 = SteadyClock::now();
    if (curl_easy_perform(easy) != CURLE_OK) {
      std::fprintf(stderr, "direct request failed\n");
      return 1;
    }
    if (i >= 10)
      direct.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(easy);

  const double m1 = median(viaProxy), m2 = median(direct);
  std::printf("cache miss via proxy: median %.3f ms, p90 %.3f ms (%d queries)\n", m1,
              percentile(viaProxy, 0.9), count);
  std::printf("upstream asked directly: median %.3f ms, p90 %.3f ms\n", m2,
              percentile(direct, 0.9));
  // The goal is only printed: a larger difference still exits with 0, and noise can make the
  // difference negative.
  std::printf("added by the proxy on a miss: %.3f ms (goal: at most 2 ms)\n", m1 - m2);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "proxy") {
    DNSProxy::Settings s;
    s.dohURL = args[1], s.dohCertHost = args[2], s.caBundle = args[3];
    return runProxy(s);
  }
  if (args.size() == 6 && args[0] == "misses") {
    DNSProxy::Settings s;
    s.dohURL = args[2], s.dohCertHost = args[3], s.caBundle = args[4];
    return runMisses(static_cast<uint16_t>(std::stoi(args[1])), s, std::stoi(args[5]));
  }
  std::fprintf(stderr,
               "usage: velmora_dns_bench proxy URL CERT_HOST CA_FILE\n"
               "       velmora_dns_bench misses PORT URL CERT_HOST CA_FILE COUNT\n");
  return 2;
}
