/*
 * Builds a forwarder over fake conduits and drives it from both ends: real sockets as the SOCKS
 * client, fed frames as the phone. `start` must succeed before a client connects, because it fills
 * in the port. Time moves only through `advance`, and `settle` lets work pass between the queues
 * without moving it. Log lines and notifications arrive on other threads and share one mutex.
 */
#include "tests/socks/ForwarderHarness.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace velmora::sockstest {

ForwarderHarness::ForwarderHarness(std::size_t tcpConduits, bool withUdp,
                                   const std::function<void(MuxForwarder::Options&)>& configure) {
  for (std::size_t i = 0; i < tcpConduits; ++i) conduits.push_back(FakeConduit::create());
  if (withUdp) udp = FakeConduit::create(MuxChannelType::udp);
  MuxForwarder::ConduitList list(conduits.begin(), conduits.end());
  MuxForwarder::Options options;
  options.clock = clock;
  options.notifications = &center_;
  options.log = [this](const std::string& line) {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  };
  token_ =
      center_.addObserver(MuxForwarder::flowOpenFailedNotification, [this](const Notification& n) {
        std::lock_guard lock(mutex_);
        notifications_.push_back(n.object);
      });
  // Runs after the harness has set its own options, so a test can replace those as well as the
  // limits.
  if (configure) configure(options);
  forwarder = MuxForwarder::create(std::move(list), udp, std::move(options));
}

// The log callback uses the mutex and the log, which are destroyed before the forwarder. Draining
// the queue here, the second time for work posted during the first, lets late lines arrive while
// both still exist.
ForwarderHarness::~ForwarderHarness() {
  forwarder->stop();
  forwarder->queue()->sync([] {});
  forwarder->queue()->sync([] {});
}

bool ForwarderHarness::start() {
  std::promise<bool> outcome;
  forwarder->start(
      0, [&] { outcome.set_value(true); }, [&](std::error_code) { outcome.set_value(false); });
  auto future = outcome.get_future();
  // The wait is checked first, so `get` is reached only with a value present and cannot block.
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !future.get()) {
    return false;
  }
  port = forwarder->queue()->sync([this] { return forwarder->boundPort().value_or(0); });
  return port != 0;
}

TestSocket ForwarderHarness::greeted() {
  TestSocket client = connect();
  EXPECT_TRUE(client.sendAll(Bytes{0x05, 0x01, 0x00}));
  EXPECT_EQ(client.readUpTo(2), (Bytes{0x05, 0x00}));
  return client;
}

TestSocket ForwarderHarness::connectRequest(const Bytes& atypAndAddress) {
  TestSocket client = greeted();
  // The third byte is the reserved one and keeps the zero it was created with; the address follows
  // from offset 3.
  Bytes request(3 + atypAndAddress.size());
  request[0] = 0x05;
  request[1] = 0x01;
  std::copy(atypAndAddress.begin(), atypAndAddress.end(), request.begin() + 3);
  EXPECT_TRUE(client.sendAll(request));
  return client;
}

std::optional<ForwarderHarness::Opened> ForwarderHarness::opened(const Bytes& atypAndAddress) {
  TestSocket client = connectRequest(atypAndAddress);
  // Gives the earliest SYN recorded on conduit 0, so this helper suits the first stream of a
  // harness; a later call would find that same frame again.
  auto syn = conduits[0]->waitForFrame(MuxFrameType::syn);
  if (!syn) return std::nullopt;
  conduits[0]->feed(muxtest::synAckOk(syn->streamID));
  settle();
  // Ten bytes are a whole reply with an IPv4 address: 4 + 4 + 2. Taking them off here means the
  // test's next read starts with stream data.
  if (client.readUpTo(10).size() != 10) return std::nullopt;
  return Opened{std::move(client), syn->streamID};
}

void ForwarderHarness::advance(std::chrono::nanoseconds total, std::chrono::nanoseconds step) {
  // The last step is shortened to fit: 120 ms in steps of 50 moves the clock by 50, 50 and 20.
  // `step` must be above zero or the loop would not end.
  for (std::chrono::nanoseconds done{0}; done < total; done += step) {
    clock->advance(std::min(step, total - done));
    forwarder->queue()->sync([] {});
  }
}

void ForwarderHarness::settle() {
  // What the forwarder posts to a conduit at the end of the first round is run in the second.
  for (int round = 0; round < 2; ++round) {
    for (auto& c : conduits) c->settle();
    if (udp) udp->settle();
    forwarder->queue()->sync([] {});
  }
}

std::vector<std::string> ForwarderHarness::logLines() const {
  std::lock_guard lock(mutex_);
  return log_;
}

bool ForwarderHarness::hasLogLine(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::find(log_.begin(), log_.end(), text) != log_.end();
}

bool ForwarderHarness::waitForLog(const std::string& text, bool prefix) const {
  // The lines come from other queues.
  return testsupport::waitUntil([&] {
    // Locked afresh for each try, so the callback can add lines between tries.
    std::lock_guard lock(mutex_);
    for (const auto& line : log_) {
      if (prefix ? line.rfind(text, 0) == 0 : line == text) return true;
    }
    return false;
  });
}

std::vector<std::string> ForwarderHarness::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// The port goes high byte first: 443 becomes 01 BB.
Bytes socksIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                std::uint16_t port) {
  return {0x01,
          a,
          b,
          c,
          d,
          static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

// The four extra bytes are the type, the length and the port: "ab" with port 80 gives 03 02 61 62
// 00 50. The length has a single byte, so a name may have at most 255.
Bytes socksDomain(const std::string& name, std::uint16_t port) {
  Bytes out(name.size() + 4);
  out[0] = 0x03;
  out[1] = static_cast<std::uint8_t>(name.size());
  std::copy(name.begin(), name.end(), out.begin() + 2);
  out[name.size() + 2] = static_cast<std::uint8_t>(port >> 8);
  out[name.size() + 3] = static_cast<std::uint8_t>(port & 0xFF);
  return out;
}

}  // namespace velmora::sockstest
