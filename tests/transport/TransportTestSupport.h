#pragma once
// Helpers shared by the transport tests: condition waits with a deadline, a log
// sink that records lines, and small loopback servers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "tests/support/Loopback.h"
#include "tests/support/Wait.h"

namespace velmora::testing {

using testsupport::waitUntil;

class LogCapture {
 public:
  std::function<void(const std::string&)> sink();
  std::vector<std::string> lines() const;
  bool contains(const std::string& text) const;
  size_t count(const std::string& text) const;
  // The index of the first line that starts with `prefix`.
  std::optional<size_t> findPrefix(const std::string& prefix) const;
  bool waitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Collects the bytes a stream delivers through onData, from any thread.
class ByteCollector {
 public:
  std::function<void(std::vector<uint8_t>)> sink();
  std::vector<uint8_t> bytes() const;
  size_t size() const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<uint8_t> bytes;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// A TCP server on 127.0.0.1 (port 0 = any) whose every connection runs `handler`
// on a thread of its own with the accepted socket.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(UniqueFd)> handler, uint16_t port = 0);
  // Serves on a socket that is bound and listening already (on any address).
  TcpServer(std::function<void(UniqueFd)> handler, UniqueFd listening);
  ~TcpServer();
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // Echoes every byte back until the client half-closes.
  static std::function<void(UniqueFd)> echoer();
  // Sends `bytes` bytes of a fixed pattern to every client, then closes.
  static std::function<void(UniqueFd)> sender(uint64_t bytes);
  // A small HTTP/1.1 server: GET /size/N answers patternBody(N); POST /count answers
  // "received N" after reading the whole request body.
  static std::function<void(UniqueFd)> http();

 private:
  void serve(UniqueFd listening);
  UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::function<void(UniqueFd)> handler_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// N bytes of a pattern that shows reordering and loss.
std::string patternBody(size_t n);

inline UniqueFd connectTcp(uint16_t port) {
  return testsupport::connectLoopbackTcp(port);
}
using testsupport::readAll;
using testsupport::sendAll;

}  // namespace velmora::testing
