// The DNS proxy against real peers, as root in a private network namespace: dig
// and raw UDP clients in front, a DNS-over-HTTPS server of our own behind it on a
// documentation address with a certificate from a CA made for the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/Tuning.h"
#include "daemon/TuningFile.h"
#include "daemon/dns/DNSMessage.h"
#include "daemon/dns/DNSProxy.h"
#include "daemon/system/DaemonLog.h"
#include "platform/Clock.h"
#include "tests/daemon/LogCapture.h"
#include "tests/daemon/TestFiles.h"
#include "tests/daemon/dns/DNSTestMessages.h"
#include "tests/daemon/dns/peer/TestCertificates.h"
#include "tests/daemon/dns/peer/TestDoHServer.h"
#include "tests/support/TestNamespaces.h"
#include "tests/support/Wait.h"

using namespace velmora;
using namespace velmora::testdns;
using velmora::testpeer::TestDoHServer;
using namespace std::chrono_literals;

namespace {

// Runs a DNSProxy inside the test process, sends it queries over loopback and judges it by three
// things: the reply the client gets, the requests the DoH server counted, and the lines the proxy
// logged. The fixture prepares the namespace, address and certificates. A test then calls
// startServer, if it needs an upstream, and startProxy, which blocks until the proxy reports ready
// or failed. The request count separates answers made or cached by the proxy from relayed ones,
// since both can look the same to the client. Log lines are written by the proxy while the test
// reads them, so LogCapture guards them with a mutex.
constexpr const char* upstreamAddress = "192.0.2.1";
// The name on the server's certificate and the one the proxy must validate against. The URL holds
// the bare address instead, so no name lookup is needed to reach the upstream.
constexpr const char* certHost = "doh.test";
const std::string certDir = "/tmp/velmora-doh";

// Collects the proxy's log texts; tests wait on a line instead of sleeping.
class LogCapture {
 public:
  // The returned callback keeps a pointer to this object, so the capture must outlive the proxy
  // that holds the callback.
  DNSProxy::Logger logger() {
    return [this](const std::string& line) {
      {
        const std::lock_guard lock(mutex_);
        lines_.push_back(line);
      }
      // Notifies after the inner block has released the mutex, so a woken waiter can take it at
      // once.
      changed_.notify_all();
    };
  }
  // The predicate is checked before the first wait, so a line logged before the call counts too.
  // Returns false if no line starts with the prefix by the timeout.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return findLocked(prefix); });
  }
  // Looks once without waiting. It suits lines that must already be there, such as those logged
  // before the ready callback, and lines that must be absent.
  bool contains(const std::string& prefix) {
    const std::lock_guard lock(mutex_);
    return findLocked(prefix);
  }
  std::string all() {
    const std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  // The caller must hold mutex_. A match has to begin at the first character of the line; text
  // further in does not count.
  bool findLocked(const std::string& prefix) const {
    for (const auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// replied is false when dig exits with an error, as it does when no server answers. out joins both
// output streams so that a failed expectation can print them.
struct DigResult {
  bool replied = false;
  std::string out;
};

// One try of one second: a retry would reach the proxy as a second query and upset the request
// counts. The 10-second process deadline only bounds a dig that hangs.
DigResult dig(uint16_t port, const std::string& name, const std::string& type) {
  ProcessOptions options;
  options.deadline = 10s;
  const ProcessResult r = runProcess(
      {"dig", "@127.0.0.1", "-p", std::to_string(port), name, type, "+tries=1", "+time=1"},
      options);
  return {r.succeeded(), r.out + r.err};
}

// The comma in "ANSWER: 1," matters: without it, counts such as 10 or 12 would match as well.
bool hasAddressAnswer(const DigResult& d) {
  return d.replied && d.out.find("status: NOERROR") != std::string::npos &&
         d.out.find("ANSWER: 1,") != std::string::npos &&
         d.out.find(TestDoHServer::answerAddress) != std::string::npos;
}

bool isEmptyNoError(const DigResult& d) {
  return d.replied && d.out.find("status: NOERROR") != std::string::npos &&
         d.out.find("ANSWER: 0,") != std::string::npos;
}

// One UDP client socket for raw queries.
class RawClient {
 public:
  // The socket is never bound explicitly. The kernel gives it a port at the first send, and
  // replies come back to that port, so send and receive must use the same object.
  RawClient() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  void send(uint16_t port, const std::string& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Returns one datagram, or none on timeout or error. A wait of 0ms only checks what is already
  // queued, and an empty datagram yields an empty string, not nullopt.
  std::optional<std::string> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  UniqueFd fd_;
};

// What start() learned: ready, or the proxy's failure text. "no callback" stands for neither
// callback arriving in time.
struct StartOutcome {
  bool ready = false;
  std::string failure;
};

class DNSProxyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    // With the address on the loopback device, the test server can bind port 443 on it and the
    // proxy reaches it without leaving the namespace.
    ASSERT_TRUE(testsupport::run(
        {testsupport::ipTool(), "addr", "add", std::string(upstreamAddress) + "/32", "dev", "lo"}));
    ::mkdir(certDir.c_str(), 0700);
    // Both helpers return an error text, empty on success. The CA must exist before it can sign
    // the server's certificate. A fatal failure here keeps the test body from running.
    ASSERT_EQ(testpeer::makeTestCA(certDir, "ca"), "");
    ASSERT_EQ(testpeer::issueServerCertificate(certDir, "ca", certHost, "server"), "");
    ready_ = true;
  }

  void TearDown() override {
    // The proxy goes first, so it never sees its upstream vanish and log failures during teardown.
    proxy_.reset();
    server_.reset();
  }

  // The stem picks the certificate and key pair in certDir, so a test can present a different
  // certificate by name. With http2 false the server offers only HTTP/1.1.
  void startServer(const std::string& stem = "server", bool http2 = true) {
    std::string error;
    server_ = TestDoHServer::start(upstreamAddress, 443, certDir + "/" + stem + ".pem",
                                   certDir + "/" + stem + ".key", &error, http2);
    ASSERT_NE(server_, nullptr) << error;
  }

  DNSProxy::Settings settings() const {
    DNSProxy::Settings s;
    s.dohURL = "https://" + std::string(upstreamAddress) + "/dns-query";
    s.dohCertHost = certHost;
    // Only the test's own CA is in this bundle, so a certificate signed by another one must be
    // refused.
    s.caBundle = certDir + "/ca.pem";
    return s;
  }

  // The filtered types are set before start(), so they hold from the first query on. The default,
  // 28, is AAAA. A test that needs to control cache ageing passes its own clock.
  StartOutcome startProxy(DNSProxy::Settings s, std::set<uint16_t> filtered = {28},
                          std::shared_ptr<Clock> clock = nullptr) {
    proxy_ = std::make_unique<DNSProxy>(std::move(s), log_.logger(), std::move(clock));
    proxy_->setFilteredTypes(std::move(filtered));
    return start();
  }

  StartOutcome start() {
    // Both callbacks share ownership of the promise. If the wait below times out and this function
    // returns, a late callback still writes to a live object. A promise takes one value, so
    // start() must invoke just one of the callbacks, once.
    auto promise = std::make_shared<std::promise<StartOutcome>>();
    proxy_->start(
        [promise] {
          promise->set_value({true, {}});
        },
        [promise](const std::string& f) {
          promise->set_value({false, f});
        });
    auto future = promise->get_future();
    if (future.wait_for(5s) != std::future_status::ready) return {false, "no callback"};
    return future.get();
  }

  bool ready_ = false;
  // Declared before proxy_ and therefore destroyed after it, as the proxy's logger points here.
  LogCapture log_;
  std::unique_ptr<TestDoHServer> server_;
  std::unique_ptr<DNSProxy> proxy_;
};

// The upstream speaks HTTP/2 when offered, as public resolvers do, or only HTTP/1.1.
class DNSProxyRelay : public DNSProxyEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(DNSProxyRelay, RelaysAnAnswerThenRepeatsItFromTheCacheForSixtySeconds) {
  startServer("server", GetParam() == "h2");
  auto clock = std::make_shared<ManualClock>();
  ASSERT_TRUE(startProxy(settings(), {28}, clock).ready);
  EXPECT_EQ(proxy_->boundPort(), 53);
  // Checked without waiting: the line has to be logged before the ready callback that let
  // startProxy return.
  EXPECT_TRUE(log_.contains("DNS proxy ready on 127.0.0.1:53")) << log_.all();

  const DigResult first = dig(53, "example.com", "A");
  EXPECT_TRUE(hasAddressAnswer(first)) << first.out;
  // Must be an ASSERT, because the next line takes the front of the request list.
  ASSERT_EQ(server_->requestCount(), 1u);
  const TestDoHServer::Request request = server_->requests().front();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/dns-query");
  // The Host sent is the certificate's name, although the URL contains the address.
  EXPECT_EQ(request.host, certHost);
  EXPECT_EQ(request.contentType, "application/dns-message");
  EXPECT_EQ(request.accept, "application/dns-message");
  EXPECT_EQ(request.protocol, GetParam());
  // 12 bytes is the size of a DNS header; a shorter body could not hold the question parsed next.
  ASSERT_GE(request.body.size(), 12u);
  EXPECT_EQ(dns::parseQuestion(request.body).name, "example.com");

  // dig checks that the reply carries its new query's ID.
  const DigResult second = dig(53, "example.com", "A");
  EXPECT_TRUE(hasAddressAnswer(second)) << second.out;
  EXPECT_EQ(server_->requestCount(), 1u);

  // The cache takes its time from the manual clock, so a minute passes without sleeping. At
  // exactly 60 seconds the stored answer is no longer used, and the request count goes from 1 to
  // 2.
  clock->advance(60s);
  const DigResult third = dig(53, "example.com", "A");
  EXPECT_TRUE(hasAddressAnswer(third)) << third.out;
  EXPECT_EQ(server_->requestCount(), 2u);
  // The answers reused one upstream connection.
  EXPECT_EQ(server_->connectionCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, DNSProxyRelay, ::testing::Values("h2", "http/1.1"),
                         [](const auto& info) { return info.param == "h2" ? "h2" : "http1"; });

// tuning is the text of a tuning file, empty for the defaults. answeredEmptyAtOnce tells whether
// the proxy replies by itself, without an upstream request.
struct FilterCase {
  const char* label;
  std::string tuning;
  std::string type;
  bool answeredEmptyAtOnce;
};
// GoogleTest finds this by argument-dependent lookup and prints the label when a case fails,
// instead of the raw bytes of the struct.
void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.label;
}

class DNSProxyFilter : public DNSProxyEndToEnd, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DNSProxyFilter, AnswersFilteredTypesEmptyWithoutAskingUpstream) {
  startServer();
  ASSERT_TRUE(startProxy(settings(), dnsFilteredTypes(parseTuning(GetParam().tuning))).ready);
  const DigResult d = dig(53, "example.com", GetParam().type);
  // This holds for served types too, as the test server has no records for them. Only the request
  // count below shows who answered: 0 for the proxy, 1 for the upstream.
  EXPECT_TRUE(isEmptyNoError(d)) << d.out;
  EXPECT_EQ(server_->requestCount(), GetParam().answeredEmptyAtOnce ? 0u : 1u);
}

// The labels become test names, so they must be unique and use only letters, digits and
// underscores. The one switch filter-https-rr covers both HTTPS and SVCB.
const FilterCase filterCases[] = {
    {"aaaa_by_default", "", "AAAA", true},
    {"https_served_by_default", "", "HTTPS", false},
    {"svcb_served_by_default", "", "SVCB", false},
    {"https_filtered_when_tuned", "filter-https-rr=1", "HTTPS", true},
    {"svcb_filtered_when_tuned", "filter-https-rr=1", "SVCB", true},
    {"aaaa_served_when_tuned_off", "filter-aaaa=0", "AAAA", false},
};

INSTANTIATE_TEST_SUITE_P(Types, DNSProxyFilter, ::testing::ValuesIn(filterCases),
                         [](const auto& info) { return std::string(info.param.label); });

// Every prefix in logPrefixes must turn up in the log, in any order.
struct FailureCase {
  const char* label;
  TestDoHServer::Mode mode;
  std::string serverStem;  // certificate the server presents
  std::vector<std::string> logPrefixes;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.label;
}

class DNSProxyUpstreamFailure : public DNSProxyEndToEnd,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DNSProxyUpstreamFailure, GivesTheClientNoReplyAndLogsWhy) {
  const FailureCase& c = GetParam();
  // Each extra certificate breaks one condition only. "other-name" comes from the trusted CA but
  // names another host; "foreign-ca" names the right host but is signed by a CA outside the
  // proxy's bundle.
  if (c.serverStem == "other-name") {
    ASSERT_EQ(testpeer::issueServerCertificate(certDir, "ca", "other.test", "other-name"), "");
  } else if (c.serverStem == "foreign-ca") {
    ASSERT_EQ(testpeer::makeTestCA(certDir, "foreign"), "");
    ASSERT_EQ(testpeer::issueServerCertificate(certDir, "foreign", certHost, "foreign-ca"), "");
  }
  startServer(c.serverStem);
  server_->setMode(c.mode);
  DNSProxy::Settings s = settings();
  // Short enough for the silent server's failure to be logged within the 5 seconds waitFor allows.
  // It is still longer than dig's one second, so that line appears after dig has given up, and the
  // check below has to wait for it.
  s.upstreamTimeout = 1500ms;
  ASSERT_TRUE(startProxy(s).ready);

  const DigResult d = dig(53, "example.com", "A");
  EXPECT_FALSE(d.replied) << d.out;
  for (const std::string& prefix : c.logPrefixes)
    EXPECT_TRUE(log_.waitFor(prefix)) << prefix << "\n" << log_.all();
}

const FailureCase failureCases[] = {
    {"status_503",
     TestDoHServer::Mode::status503,
     "server",
     {"STEP2 ✗ DoH bad response #1 example.com A: status=503 bytes=11"}},
    {"never_answers",
     TestDoHServer::Mode::hang,
     "server",
     {"STEP2 ✗ DoH failed #1 example.com A: "}},
    {"certificate_for_another_name",
     TestDoHServer::Mode::answer,
     "other-name",
     {"ERROR: DoH server cert failed validation against doh.test",
      "STEP2 ✗ DoH failed #1 example.com A: "}},
    {"certificate_from_another_ca",
     TestDoHServer::Mode::answer,
     "foreign-ca",
     {"ERROR: DoH server cert failed validation against doh.test",
      "STEP2 ✗ DoH failed #1 example.com A: "}},
};

INSTANTIATE_TEST_SUITE_P(Upstream, DNSProxyUpstreamFailure, ::testing::ValuesIn(failureCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DNSProxyEndToEnd, NothingListeningUpstreamIsATransportFailure) {
  // No server is started, so the connection to port 443 is refused. Being ready does not depend on
  // a reachable upstream.
  ASSERT_TRUE(startProxy(settings()).ready);
  const DigResult d = dig(53, "example.com", "A");
  EXPECT_FALSE(d.replied) << d.out;
  EXPECT_TRUE(log_.waitFor("STEP2 ✗ DoH failed #1 example.com A: ")) << log_.all();
}

// A query name is the client's text: in the daemon's log its control characters are
// escaped, so a label with a line feed cannot forge a line of its own.
TEST_F(DNSProxyEndToEnd, AQueryNameCannotForgeALogLine) {
  testsupport::LogCapture daemonLog;  // the daemon's own log, in this namespace's /tmp
  // Built by hand instead of through startProxy, so that the lines pass through logPrefixed into
  // the daemon's real log file. log_ stays empty in this test.
  proxy_ = std::make_unique<DNSProxy>(
      settings(), [](const std::string& text) { logPrefixed(text, "[dns] "); });
  ASSERT_TRUE(start().ready);
  // Starts with a line feed and then imitates a whole log line. It is 55 bytes long, within the 63
  // a DNS label may have.
  const std::string forged = "\n[2027-01-01 00:00:00 +0000] [pid=1 uid=0] [dns] forged";
  const char controlBytes[] = "\r\x1b[31m\x7f\0\xc2\x85\xe2\x80\xa8\t";
  // The array contains a zero byte, so the length is given explicitly; sizeof minus 1 drops just
  // the terminator and leaves 14 bytes.
  const std::string controls(controlBytes, sizeof controlBytes - 1);
  QuerySpec q;
  // The name on the wire is the length 55 and its text, the length 14 and its text, then the
  // ordinary labels of example.com with their closing zero.
  q.name = std::string(1, static_cast<char>(forged.size())) + forged +
           std::string(1, static_cast<char>(controls.size())) + controls +
           wireName("example.com");
  RawClient().send(53, buildQuery(q));
  ASSERT_TRUE(daemonLog.waitUntil([](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("[dns] STEP2 ✗ DoH failed #1 ", 0) == 0;
    });
  }));
  // With the proxy gone it adds no more lines while the file is read.
  proxy_.reset();

  const std::string file = testsupport::slurp(daemonLog.filePath());
  // The whole line must match, with this process's own pid. A forged line that got through would
  // carry pid=1 and fail here.
  const std::regex lineShape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000\] \[pid=)" +
                             std::to_string(getpid()) + R"( uid=0\] \[dns\] .*)");
  std::istringstream lines(file);
  size_t failures = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, lineShape)) << line;
    // The cast is needed where char is signed: the bytes of "✗" would otherwise be negative and
    // count as control characters.
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              0)
        << line;
    if (line.find("DoH failed") == std::string::npos) continue;
    ++failures;
    // The raw strings hold literal backslashes: the log must show the escapes as text, on one
    // line, with the labels joined by dots.
    EXPECT_NE(line.find(R"(] [dns] STEP2 ✗ DoH failed #1 \n[2027-01-01 00:00:00 +0000] )"
                        R"([pid=1 uid=0] [dns] forged.\r\x1b[31m\x7f\x00\u0085\u2028\t)"
                        ".example.com A: "),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(failures, 1u) << file;
}

// A resolver already on 127.0.0.1:53 (with SO_REUSEADDR set, as many do).
UniqueFd holdPort(uint16_t port) {
  // The port is held only while the returned descriptor lives, so callers must keep it in a
  // variable. On Linux two UDP sockets can share a port if both set SO_REUSEADDR, so these tests
  // also show that the proxy's bind is refused in spite of the holder's option.
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "hold";
  return fd;
}

TEST_F(DNSProxyEndToEnd, MovesToTheAlternatePortWhen53IsHeld) {
  startServer();
  const UniqueFd holder = holdPort(53);
  ASSERT_TRUE(startProxy(settings()).ready);
  EXPECT_EQ(proxy_->boundPort(), 15353);
  // The system's error text and number are computed here, so the expected line does not depend on
  // their wording.
  const std::string inUse =
      "bind: " + std::string(std::strerror(EADDRINUSE)) + " (" + std::to_string(EADDRINUSE) + ")";
  EXPECT_TRUE(log_.contains("WARN: 127.0.0.1:53 is held by another local resolver (" + inUse +
                            "); DNS proxy ready on 127.0.0.1:15353 — system resolver will be "
                            "told ServerPort=15353"))
      << log_.all();
  EXPECT_TRUE(hasAddressAnswer(dig(15353, "example.com", "A")));
}

TEST_F(DNSProxyEndToEnd, FailsToStartWhenBothPortsAreHeld) {
  const UniqueFd holder53 = holdPort(53);
  const UniqueFd holder15353 = holdPort(15353);
  const StartOutcome outcome = startProxy(settings());
  EXPECT_FALSE(outcome.ready);
  EXPECT_EQ(outcome.failure, "DNS listener: cannot bind 127.0.0.1:53 or :15353 (bind: " +
                                 std::string(std::strerror(EADDRINUSE)) + " (" +
                                 std::to_string(EADDRINUSE) + "))");
  // After a failed start no port may be reported, not even the last one tried.
  EXPECT_EQ(proxy_->boundPort(), std::nullopt);
}

TEST_F(DNSProxyEndToEnd, StartTwiceKeepsOneSocketAndStopReleasesThePort) {
  startServer();
  ASSERT_TRUE(startProxy(settings()).ready);
  // The second start must report ready as well. Had it bound again, it would have found 53 taken
  // by the first socket and moved to 15353.
  ASSERT_TRUE(start().ready);
  EXPECT_EQ(proxy_->boundPort(), 53);

  proxy_->stop();
  // Polls because the port may be released only after stop() has returned.
  EXPECT_TRUE(testsupport::waitUntil([&] { return !proxy_->boundPort(); }));
  // The result is a temporary that is gone after this statement, so the restart below finds port
  // 53 free again.
  EXPECT_TRUE(DNSProxy::bindUDP("127.0.0.1", 53).ok()) << "port 53 still held after stop";

  // A stopped proxy can listen again.
  ASSERT_TRUE(start().ready);
  EXPECT_EQ(proxy_->boundPort(), 53);
  EXPECT_TRUE(hasAddressAnswer(dig(53, "example.com", "A")));
}

TEST_F(DNSProxyEndToEnd, StopDropsARequestInFlight) {
  startServer();
  server_->setMode(TestDoHServer::Mode::hang);
  ASSERT_TRUE(startProxy(settings()).ready);
  RawClient client;
  client.send(53, buildQuery({}));
  // Waits until the request has reached the server; otherwise the reset might come before anything
  // was in flight.
  ASSERT_TRUE(server_->waitForRequests(1, 5s));
  const auto before = std::chrono::steady_clock::now();
  proxy_.reset();  // must not wait for the 10-second upstream limit
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  // A reply would have been queued on the client's socket before the proxy was gone.
  EXPECT_FALSE(client.receive(0ms));
  // A dropped request is neither a success nor a failure, so no STEP2 line may be logged for it.
  EXPECT_FALSE(log_.contains("STEP2")) << log_.all();
}

// An upstream that takes requests and never answers: the proxy keeps at most its cap in
// flight and drops the misses past it; once the waiting requests time out it forwards again.
TEST_F(DNSProxyEndToEnd, RequestsInFlightToASilentUpstreamAreCapped) {
  startServer();
  server_->setMode(TestDoHServer::Mode::hang);
  DNSProxy::Settings s = settings();
  s.maxInFlight = 16;
  s.upstreamTimeout = 1500ms;
  ASSERT_TRUE(startProxy(s).ready);
  RawClient client;
  // Every name is different, so no query can be answered from the cache. With a cap of 16, 184 of
  // the 200 are dropped.
  for (uint16_t i = 0; i < 200; ++i) {
    QuerySpec q;
    q.id = i;
    q.name = wireName("host" + std::to_string(i) + ".example");
    client.send(53, buildQuery(q));
  }
  // A filtered query is answered from the proxy's queue, after every query sent before it.
  QuerySpec marker;
  marker.type = 28;
  client.send(53, buildQuery(marker));
  // The upstream is silent, so any reply must be the marker's. Once it arrives, the proxy has
  // handled all the queries sent before it, and the request count below is final until a timeout
  // frees a place.
  ASSERT_TRUE(client.receive(5s));
  ASSERT_TRUE(server_->waitForRequests(16, 5s));
  EXPECT_EQ(server_->requestCount(), 16u);
  EXPECT_TRUE(log_.contains("WARN: 16 queries wait for the upstream")) << log_.all();
  // The waiting ones time out and free their places.
  ASSERT_TRUE(log_.waitFor("STEP2 ✗ DoH failed", 10s)) << log_.all();
  QuerySpec later;
  later.id = 999;
  later.name = wireName("later.example");
  client.send(53, buildQuery(later));
  // Request 17 can only be the later query: the dropped ones are not kept for a retry.
  EXPECT_TRUE(server_->waitForRequests(17, 5s));
}

// replies and upstreamRequests are totals over all queries of the case. Fewer requests than
// replies means that the proxy answered some itself.
struct RawCase {
  const char* label;
  std::vector<std::string> queries;  // sent one after another, each awaited
  TestDoHServer::Mode mode;
  size_t replies;
  size_t upstreamRequests;
  std::string logPrefix;  // a line expected in the log, if any
};
void PrintTo(const RawCase& c, std::ostream* os) {
  *os << c.label;
}

class DNSProxyRawQueries : public DNSProxyEndToEnd,
                           public ::testing::WithParamInterface<RawCase> {};

TEST_P(DNSProxyRawQueries, ForwardAndCacheOnlyWhatIsSafe) {
  startServer();
  server_->setMode(GetParam().mode);
  ASSERT_TRUE(startProxy(settings()).ready);
  RawClient client;
  size_t replies = 0;
  for (const std::string& q : GetParam().queries) {
    client.send(53, q);
    // Waiting for each reply before the next send gives an answer time to be cached. A query that
    // gets none costs the full 1500ms.
    if (const auto reply = client.receive(1500ms)) {
      ++replies;
      if (GetParam().mode != TestDoHServer::Mode::foreignID) {
        // The first two bytes are the message ID. The comparison is skipped in foreignID mode,
        // where the relayed answer carries another ID on purpose.
        EXPECT_EQ(reply->substr(0, 2), q.substr(0, 2)) << "reply carries another ID";
      }
    }
  }
  EXPECT_EQ(replies, GetParam().replies);
  EXPECT_EQ(server_->requestCount(), GetParam().upstreamRequests);
  if (!GetParam().logPrefix.empty()) {
    EXPECT_TRUE(log_.waitFor(GetParam().logPrefix)) << log_.all();
  }
}

// edit is a plain function pointer, so only lambdas without captures fit. When it is null, the
// query stays the default A question for example.com.
std::string rawQuery(uint16_t id, void (*edit)(QuerySpec&) = nullptr) {
  QuerySpec q;
  q.id = id;
  if (edit) edit(q);
  return buildQuery(q);
}

// The two counts after the mode are replies and upstream requests. In case_variants_cached_apart,
// queries 1 and 2 differ in letter case and both go upstream, then 3 and 4 are served from the two
// cached entries: 4 replies, 2 requests. Cutting a query to 11 bytes leaves less than a header,
// which gets no reply; 12 bytes are a bare header and are forwarded.
const RawCase rawCases[] = {
    {"eleven_bytes_ignored", {rawQuery(1).substr(0, 11)}, TestDoHServer::Mode::answer, 0, 0, ""},
    {"header_only_forwarded", {rawQuery(1).substr(0, 12)}, TestDoHServer::Mode::answer, 1, 1, ""},
    {"compression_pointer_forwarded_never_cached",
     {rawQuery(1, [](QuerySpec& q) { q.name = std::string("\xC0\x0C", 2); }),
      rawQuery(2, [](QuerySpec& q) { q.name = std::string("\xC0\x0C", 2); })},
     TestDoHServer::Mode::answer,
     2,
     2,
     ""},
    {"case_variants_cached_apart",
     {rawQuery(1), rawQuery(2, [](QuerySpec& q) { q.name = wireName("Example.COM"); }), rawQuery(3),
      rawQuery(4, [](QuerySpec& q) { q.name = wireName("Example.COM"); })},
     TestDoHServer::Mode::answer,
     4,
     2,
     ""},
    {"aaaa_with_two_questions_forwarded",
     {rawQuery(1, [](QuerySpec& q) { q.type = 28, q.qdcount = 2; })},
     TestDoHServer::Mode::answer,
     1,
     1,
     ""},
    {"edns_aaaa_answered_empty",
     {rawQuery(1, [](QuerySpec& q) { q.type = 28, q.arcount = 1, q.extra = optRecord(); })},
     TestDoHServer::Mode::answer,
     1,
     0,
     ""},
    {"other_class_not_served_from_cache",
     {rawQuery(1), rawQuery(2, [](QuerySpec& q) { q.qclass = 3; })},
     TestDoHServer::Mode::answer,
     2,
     2,
     ""},
    // Answers that do not answer the query they came for are relayed, never repeated.
    {"foreign_id_answer_not_cached",
     {rawQuery(1), rawQuery(2)},
     TestDoHServer::Mode::foreignID,
     2,
     2,
     ""},
    {"short_answer_not_cached",
     {rawQuery(1), rawQuery(2)},
     TestDoHServer::Mode::shortBody,
     2,
     2,
     ""},
};

INSTANTIATE_TEST_SUITE_P(Queries, DNSProxyRawQueries, ::testing::ValuesIn(rawCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(DNSProxyEndToEnd, ConcurrentMissesShareOneMultiplexedConnection) {
  startServer();
  ASSERT_TRUE(startProxy(settings()).ready);
  RawClient client;
  constexpr int burst = 64;
  for (int i = 0; i < burst; ++i) {
    QuerySpec q;
    q.id = static_cast<uint16_t>(1000 + i);
    q.name = wireName("host" + std::to_string(i) + ".example");
    client.send(53, buildQuery(q));
  }
  std::set<uint16_t> ids;
  // Replies may arrive in any order, so the IDs go into a set. Five seconds without a reply ends
  // the loop and leaves the shortfall to the size check.
  while (ids.size() < burst) {
    const auto reply = client.receive(5s);
    if (!reply) break;
    ASSERT_GE(reply->size(), 12u);
    // The ID is big-endian. ID 1000 is the bytes 0x03 and 0xE8: 3 * 256 + 232. Without the
    // unsigned casts, 0xE8 would be negative where char is signed and would overwrite the high
    // byte.
    ids.insert(static_cast<uint16_t>((static_cast<unsigned char>((*reply)[0]) << 8) |
                                     static_cast<unsigned char>((*reply)[1])));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(burst));
  EXPECT_EQ(*ids.begin(), 1000);
  // The server offers HTTP/2 by default, so all 64 requests can run as streams of a single
  // connection.
  EXPECT_EQ(server_->connectionCount(), 1u);
}

}  // namespace
