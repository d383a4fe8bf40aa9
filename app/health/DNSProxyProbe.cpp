#include "app/health/DNSProxyProbe.h"

#include <chrono>
#include <cstdio>
#include <random>

#include "app/health/CaptivePortalHost.h"
#include "platform/Connection.h"

namespace velmora {

namespace {

constexpr std::size_t headerBytes = 12;
constexpr std::size_t maxLabelBytes = 63;
constexpr std::size_t maxEncodedNameBytes = 255;
constexpr std::uint8_t responseBit = 0x80;
constexpr std::uint8_t servfail = 2;

std::mt19937& randomEngine() {
  // One engine per thread, so callers on different threads need no lock around it.
  thread_local std::mt19937 engine{std::random_device{}()};
  return engine;
}

std::string hex(std::uint32_t value) {
  // Room for the eight digits of the largest 32-bit value and the terminator.
  char text[9];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// The state one probe's callbacks share; touched only on the caller's queue.
struct DNSProbe : std::enable_shared_from_this<DNSProbe> {
  std::shared_ptr<SerialQueue> queue;
  std::chrono::steady_clock::time_point start;
  std::uint16_t id = 0;
  std::vector<std::uint8_t> query;
  bool finished = false;
  std::vector<std::shared_ptr<Connection>> connections;
  std::function<void(ProbeOutcome)> completion;
  TimerHandle timeout;

  std::int64_t elapsedMs() const {
    // Uses the queue's clock, the same one that set `start`, and cuts fractions off: 12.9 ms is
    // reported as 12.
    const std::chrono::duration<double> seconds = queue->now() - start;
    return static_cast<std::int64_t>(seconds.count() * 1000.0);
  }

  void finish(ProbeOutcome outcome) {
    // Replies from several ports and the timeout compete to end the probe; the first one wins and
    // later ones return here.
    if (finished) return;
    finished = true;
    timeout.cancel();
    for (auto& c : connections) {
      // The handler holds the probe and the probe holds the connection, so clearing it breaks a
      // cycle that would keep both alive.
      c->setStateHandler(nullptr);
      c->cancel();
    }
    // Moved out before the call, so the probe no longer holds whatever the callback captured.
    auto done = std::move(completion);
    completion = nullptr;
    if (done) done(std::move(outcome));
  }

  void fail(std::string detail) {
    finish(ProbeOutcome::failed(dnsProbeStage, std::move(detail), elapsedMs()));
  }

  void ask(const std::shared_ptr<Connection>& conn, std::uint16_t port) {
    conn->send(query);
    conn->receiveMessage([self = shared_from_this(), port](std::vector<std::uint8_t> content, bool,
                                                           std::error_code error) {
      // An error or empty message on one port does not end the probe: another port may still
      // answer, and otherwise the timeout reports the failure.
      if (self->finished || error || content.empty()) return;
      const auto code = dnsReplyCode(content, self->id);
      // Not an answer to this query: that port stays silent from now on.
      if (!code) return;
      // Ends the whole probe, even if other ports have not replied yet.
      if (*code == servfail) {
        self->fail("SERVFAIL on :" + std::to_string(port) +
                   " \u2014 proxy up, DoH upstream failing");
      } else {
        self->finish(ProbeOutcome::ok(self->elapsedMs()));
      }
    });
  }
};

std::string portList(const std::vector<std::uint16_t>& ports) {
  std::string text;
  for (const auto port : ports) {
    if (!text.empty()) text += "/";
    text += std::to_string(port);
  }
  return text;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> makeDNSQuery(std::uint16_t id, const std::string& name) {
  // The 12-byte header: the id with its high byte first, flags with only recursion desired set, a
  // count of one question, and three zero counts. Id 0x1234 begins 12 34 01 00 00 01.
  std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8),
                                     static_cast<std::uint8_t>(id & 0xff),
                                     0x01,
                                     0x00,
                                     0x00,
                                     0x01,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x00,
                                     0x00};
  std::size_t encodedName = 1;  // the root label
  std::size_t at = 0;
  // Runs once more when `at` equals the size, which yields an empty last label. Empty labels are
  // skipped, so a trailing dot changes nothing.
  while (at <= name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    const std::size_t length = dot - at;
    if (length > maxLabelBytes) return std::nullopt;
    if (length > 0) {
      // Each label costs its bytes plus one length byte. "a.bc" counts 1 + 2 + 3 = 6 and is
      // encoded as 01 61 02 62 63 00.
      encodedName += length + 1;
      if (encodedName > maxEncodedNameBytes) return std::nullopt;
      query.push_back(static_cast<std::uint8_t>(length));
      query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(at),
                   name.begin() + static_cast<std::ptrdiff_t>(dot));
    }
    at = dot + 1;
  }
  // The root label that ends the name, then type A and class IN, two bytes each.
  query.insert(query.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  return query;
}

std::optional<std::uint8_t> dnsReplyCode(const std::vector<std::uint8_t>& reply, std::uint16_t id) {
  // A shorter reply has no full header; this check also makes the fixed indexes below valid.
  if (reply.size() < headerBytes) return std::nullopt;
  if (reply[0] != (id >> 8) || reply[1] != (id & 0xff)) return std::nullopt;
  if ((reply[2] & responseBit) == 0) return std::nullopt;
  // The code is the low four bits of the fourth byte: 0x83 gives 3, NXDOMAIN.
  return static_cast<std::uint8_t>(reply[3] & 0x0f);
}

void probeDNSProxy(std::shared_ptr<SerialQueue> queue, double timeoutSeconds,
                   std::function<void(ProbeOutcome)> completion, DNSProbeOptions options) {
  auto probe = std::make_shared<DNSProbe>();
  probe->queue = queue;
  // Set before the work is queued, so the reported time includes any wait for the queue.
  probe->start = queue->now();
  probe->completion = std::move(completion);
  probe->id =
      static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(1, 65535)(randomEngine()));
  const std::uint32_t random = std::uniform_int_distribution<std::uint32_t>()(randomEngine());
  const std::string domain =
      options.domain.empty() ? CaptivePortalHost::current().host : options.domain;
  // A fresh random label makes it unlikely that a cached answer hides a dead upstream. The label
  // takes up to 16 bytes, so a domain near the length limit can make the name too long to encode,
  // and the probe then fails without opening a connection.
  const std::string name = "qxprobe-" + hex(random) + "." + domain;

  queue->async([probe, timeoutSeconds, name, ports = std::move(options.ports)] {
    auto query = makeDNSQuery(probe->id, name);
    if (!query) {
      probe->fail("query name cannot be encoded: " + name);
      return;
    }
    probe->query = std::move(*query);
    for (const auto port : ports) {
      auto conn = Connection::create({"127.0.0.1", port}, NetworkParameters::udp());
      probe->connections.push_back(conn);
      // The handler is stored in the connection itself, so a strong reference here would make the
      // connection keep itself alive.
      std::weak_ptr<Connection> weakConn = conn;
      conn->setStateHandler([probe, weakConn, port](const NetworkState& state) {
        auto c = weakConn.lock();
        // The query goes out only once the connection is ready. Other states are ignored, so a
        // port that never becomes ready is left to the timeout.
        if (!c || probe->finished || state.kind != NetworkState::Kind::ready) return;
        probe->ask(c, port);
      });
      conn->start(probe->queue);
    }
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeoutSeconds));
    // Also what ends the probe when `ports` is empty. The detail lists the ports joined by
    // slashes, such as 53/5353 for those two.
    probe->timeout = probe->queue->after(
        timeout,
        [probe, detail = "no reply on 127.0.0.1:" + portList(ports)] { probe->fail(detail); });
  });
}

}  // namespace velmora
