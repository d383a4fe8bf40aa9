#pragma once
// A forwarder under test: fake conduits, a manual clock on the forwarder's queue, its log
// lines and notifications captured, listening on an ephemeral loopback port. Also what every
// test over it starts with: the frame builders, the case names, the chrono literals.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mux/MuxForwarder.h"
#include "platform/Clock.h"
#include "tests/mux/MuxTestSupport.h"
#include "tests/socks/CaseName.h"
#include "tests/socks/FakeConduit.h"
#include "tests/socks/TestSocket.h"

namespace velmora::sockstest {

using namespace std::chrono_literals;
using muxtest::concat;
using muxtest::hex;

inline Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

class ForwarderHarness {
 public:
  // `configure` may change the options (limits) before the forwarder is made.
  ForwarderHarness(std::size_t tcpConduits, bool withUdp,
                   const std::function<void(MuxForwarder::Options&)>& configure = {});
  ~ForwarderHarness();

  // Starts on port 0 and waits until ready; false when it failed.
  bool start();
  TestSocket connect() { return TestSocket::connectTCP(port); }
  // A client past the greeting (05 01 00 answered with 05 00).
  TestSocket greeted();
  // A greeted client that has sent CONNECT to `destination` (SOCKS5 address bytes: ATYP...).
  TestSocket connectRequest(const Bytes& atypAndAddress);
  // A client whose CONNECT the phone accepted on conduit 0 and which has read its reply;
  // nothing when no SYN came or the reply fell short.
  struct Opened {
    TestSocket client;
    std::uint32_t streamID;
  };
  std::optional<Opened> opened(const Bytes& atypAndAddress);

  // Moves the manual clock in `step`s up to `total`, letting the forwarder's queue run
  // between steps (timers that reschedule themselves keep firing).
  void advance(std::chrono::nanoseconds total,
               std::chrono::nanoseconds step = std::chrono::milliseconds(50));
  // Lets the forwarder's queue and every conduit's queue run what is queued, twice over, so
  // hops between them settle.
  void settle();

  std::vector<std::string> logLines() const;
  bool hasLogLine(const std::string& text) const;
  // Waits until a log line equal to `text` (or starting with it when `prefix`) appears.
  bool waitForLog(const std::string& text, bool prefix = false) const;
  std::vector<std::string> notifications() const;

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<std::shared_ptr<FakeConduit>> conduits;
  std::shared_ptr<FakeConduit> udp;
  std::shared_ptr<MuxForwarder> forwarder;
  std::uint16_t port = 0;

 private:
  NotificationCenter center_;
  NotificationCenter::Token token_;
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::string> notifications_;
};

// SOCKS5 request address bytes.
Bytes socksIPv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
Bytes socksDomain(const std::string& name, std::uint16_t port);

}  // namespace velmora::sockstest
