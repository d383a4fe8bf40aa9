// The DNS proxy probe against small UDP responders on two loopback ports.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "app/health/DNSProxyProbe.h"
#include "platform/Clock.h"
#include "tests/support/Loopback.h"
#include "tests/support/Wait.h"

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// How a responder answers each query.
enum class Answer { noerror, servfail, nxdomain, wrongID, notResponse, short11, silent };

// Answers DNS queries on its own thread by sending back an altered copy of each one, so the
// identifier and question match unless the chosen answer breaks them on purpose.
class Responder {
 public:
  explicit Responder(Answer answer) : answer_(answer) {
    socket_ = testsupport::bindLoopbackUdp();
    port_ = testsupport::boundPort(socket_.get());
    // Started in the constructor body, when all members exist, including the mutex and condition
    // variable declared after thread_.
    thread_ = std::thread([this] { loop(); });
  }
  ~Responder() {
    // The loop notices this within about 20 ms, the limit of its poll. The join has to come before
    // the members the thread uses are destroyed.
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::vector<Bytes> queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  // Waits until `n` queries have been answered (or, silent, left unanswered).
  bool waitHandled(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return handled_ >= n; });
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes query(512);
      sockaddr_storage from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = ::recvfrom(socket_.get(), query.data(), query.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
      // A DNS header is 12 bytes. Anything shorter is dropped without being recorded or counted as
      // handled.
      if (n < 12) continue;
      query.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        queries_.push_back(query);
      }
      Bytes reply = query;
      // In the DNS header 0x81 marks a response with recursion desired, and 0x80 in the next byte
      // means recursion available with response code 0. The cases below change the low four bits
      // of that byte: 2 is SERVFAIL, 3 is NXDOMAIN.
      reply[2] = 0x81;
      reply[3] = 0x80;
      switch (answer_) {
        case Answer::noerror:
          break;
        case Answer::servfail:
          reply[3] = 0x82;
          break;
        case Answer::nxdomain:
          reply[3] = 0x83;
          break;
        case Answer::wrongID:
          // Flipping one bit of the identifier's low byte is enough to make it differ from the
          // query's.
          reply[1] ^= 0x01;
          break;
        case Answer::notResponse:
          // Clears the response bit and keeps recursion desired, so the packet looks like a query.
          reply[2] = 0x01;
          break;
        case Answer::short11:
          // One byte less than a full header.
          reply.resize(11);
          break;
        case Answer::silent:
          break;
      }
      if (answer_ != Answer::silent) {
        ::sendto(socket_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 fromLength);
      }
      std::lock_guard lock(mutex_);
      // Counted after the send, so when waitHandled() returns true the reply has already left this
      // socket.
      ++handled_;
      changed_.notify_all();
    }
  }

  const Answer answer_;
  UniqueFd socket_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> queries_;
  std::size_t handled_ = 0;
};

// Runs one probe on a queue with a manual clock, so its timeout passes only when a test advances
// the clock. The callback captures this object, which must outlive the probe; start() can be
// called once, as the promise gives out a single future.
struct Probe {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SerialQueue> queue =
      SerialQueue::create("dns-probe-test", SerialQueue::Kind::dedicated, clock);
  std::promise<ProbeOutcome> promise;
  std::atomic<int> completions{0};

  std::future<ProbeOutcome> start(std::vector<std::uint16_t> ports) {
    DNSProbeOptions options;
    options.ports = std::move(ports);
    options.domain = "probe.example";
    probeDNSProxy(
        queue, 5.0,
        [this](ProbeOutcome o) {
          // A second set_value would throw, so only the first outcome is stored, while completions
          // still counts later ones.
          if (completions++ == 0) promise.set_value(std::move(o));
        },
        options);
    return promise.get_future();
  }
};

struct DNSCase {
  const char* name;
  std::vector<Answer> answers;  // one responder per port, in port order
  bool decidedByAnAnswer;
  // Empty when the expected outcome is ok; otherwise it names the responder whose port must appear
  // in the SERVFAIL message.
  std::optional<std::string> servfailDetailPort;  // "first" or "second"
};

// The clock is never advanced here, so a probe can finish only through a reply, and each expected
// outcome has an elapsed time of 0. The ten seconds are real time and only keep a stuck probe from
// hanging the test.
TEST(DNSProxyProbe, FirstMatchingReplyDecides) {
  const DNSCase cases[] = {
      {"noerror on the first port", {Answer::noerror, Answer::silent}, true, {}},
      {"only the second port answers", {Answer::silent, Answer::noerror}, true, {}},
      {"nxdomain counts as an answer", {Answer::nxdomain, Answer::silent}, true, {}},
      {"servfail names its port", {Answer::silent, Answer::servfail}, true, "second"},
      {"foreign id is ignored, the other port decides",
       {Answer::wrongID, Answer::nxdomain},
       true,
       {}},
      {"a query echoed back is not an answer",
       {Answer::notResponse, Answer::servfail},
       true,
       "second"},
      {"eleven bytes are not an answer", {Answer::short11, Answer::noerror}, true, {}},
  };
  for (const auto& c : cases) {
    Responder first(c.answers[0]);
    Responder second(c.answers[1]);
    Probe probe;
    auto future = probe.start({first.port(), second.port()});
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    const auto outcome = future.get();
    if (!c.servfailDetailPort) {
      EXPECT_EQ(outcome, ProbeOutcome::ok(0)) << c.name << ": " << outcome.summary();
    } else {
      // Port numbers are known only once the responders are bound, so the table holds a position
      // and the message is built here.
      const auto port = *c.servfailDetailPort == "first" ? first.port() : second.port();
      EXPECT_EQ(outcome, ProbeOutcome::failed("dns-proxy",
                                              "SERVFAIL on :" + std::to_string(port) +
                                                  " \u2014 proxy up, DoH upstream failing",
                                              0))
          << c.name;
    }
  }
}

// Checks both sides of the 5.0 second limit: nothing has completed at 4999 ms, and the next
// millisecond brings the failure. The second pair shows that a reply with a foreign identifier or
// only 11 bytes does not end the probe early.
TEST(DNSProxyProbe, NoMatchingReplyEndsAtTheTimeout) {
  for (const auto& answers : {std::vector{Answer::silent, Answer::silent},
                              std::vector{Answer::wrongID, Answer::short11}}) {
    Responder first(answers[0]);
    Responder second(answers[1]);
    Probe probe;
    auto future = probe.start({first.port(), second.port()});
    // Both queries are out and answered (or not), and the probe has read every answer,
    // before time moves: what a read handed to the queue runs at the sync below.
    ASSERT_TRUE(first.waitHandled(1));
    ASSERT_TRUE(second.waitHandled(1));
    ASSERT_TRUE(testsupport::waitUntil([&] {
      return testsupport::nothingUnreadFrom(first.port()) &&
             testsupport::nothingUnreadFrom(second.port());
    }));
    // Both ports were asked the same question.
    EXPECT_EQ(first.queries(), second.queries());
    probe.queue->sync([] {});
    probe.clock->advance(std::chrono::milliseconds(4999));
    // Lets any work the advance put on the queue run before the count is read, so a timer firing
    // too early would be seen.
    probe.queue->sync([] {});
    EXPECT_EQ(probe.completions.load(), 0);
    probe.clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(),
              ProbeOutcome::failed("dns-proxy",
                                   "no reply on 127.0.0.1:" + std::to_string(first.port()) + "/" +
                                       std::to_string(second.port()),
                                   5000));
  }
}

// Both rounds use the same first responder, which records a query before answering it. Once each
// future is ready, its query is therefore already in the list.
TEST(DNSProxyProbe, FreshIdentifierAndNameEachTime) {
  Responder first(Answer::noerror);
  Responder second(Answer::silent);
  std::vector<Bytes> seen;
  for (int i = 0; i < 2; ++i) {
    Probe probe;
    auto future = probe.start({first.port(), second.port()});
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  const auto queries = first.queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_NE(queries[0], queries[1]);
  for (const auto& q : queries) {
    // The identifier is the first two bytes, and a zero in both is not accepted.
    EXPECT_FALSE(q[0] == 0 && q[1] == 0);
    // qxprobe-<hex>.probe.example, type A, class IN
    const std::string label(q.begin() + 13, q.begin() + 13 + q[12]);
    // Byte 12, just after the header, holds the length of the first label, and its text starts at
    // byte 13. The prefix takes 8 characters, so a limit of 16 leaves at most 8 hex digits, and
    // the digit check starts at index 8.
    EXPECT_TRUE(label.starts_with("qxprobe-")) << label;
    EXPECT_LE(label.size(), 16u);
    EXPECT_EQ(label.find_first_not_of("0123456789abcdef", 8), std::string::npos) << label;
  }
}

}  // namespace
}  // namespace velmora
