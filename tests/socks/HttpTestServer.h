#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for end-to-end tests and benchmarks, one thread per
// connection, one request per connection:
//   GET /page          a small HTML page
//   GET /bytes/N       N bytes of TestPattern
//   POST|PUT /upload   reads the body; answers "received=N sha256=HEX"
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/socks/ScriptedServer.h"

namespace velmora::sockstest {

class HttpTestServer {
 public:
  static constexpr const char* pageBody =
      "<!doctype html><title>Velmora test page</title><p>It works through the phone.</p>\n";

  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const { return server_.port(); }
  // Bytes of response bodies written so far.
  std::uint64_t bytesServed() const { return served_.load(); }
  // Responses whose next bytes wait for room in a full socket buffer now.
  int blockedSends() const;
  void stop();

 private:
  void serve(int fd);
  bool sendAll(int fd, const std::uint8_t* data, std::size_t length);
  bool sendText(int fd, const std::string& text);

  std::atomic<std::uint64_t> served_{0};
  mutable std::mutex sendingMutex_;
  std::vector<pid_t> sending_;  // the threads inside a send
  ScriptedServer server_;
};

}  // namespace velmora::sockstest
