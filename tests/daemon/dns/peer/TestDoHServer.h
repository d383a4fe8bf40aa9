#pragma once
// A DNS-over-HTTPS server for tests and benchmarks: HTTP/2 (nghttp2) when the
// client offers it, else HTTP/1.1 with keep-alive, over TLS (OpenSSL), one thread
// per connection, answering DNS wire format. A query
// for type A gets one A record (answerAddress); any other question gets an empty
// NOERROR answer. Modes make it fail the ways real resolvers do.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testpeer {

class TestDoHServer {
 public:
  enum class Mode {
    answer,     // 200 with the answer
    status503,  // 503 with a short text body
    hang,       // reads the request, never answers
    foreignID,  // 200 with the answer under another ID
    shortBody,  // 200 with an 8-byte body
  };

  struct Request {
    std::string method;
    std::string target;
    std::string host;
    std::string contentType;
    std::string accept;
    std::string body;
    std::string protocol;  // "h2" or "http/1.1"
  };

  static constexpr const char* answerAddress = "203.0.113.7";

  // Listens on address:port with the given PEM certificate (chain) and key.
  // Without `http2` it offers HTTP/1.1 only.
  static std::unique_ptr<TestDoHServer> start(const std::string& address, uint16_t port,
                                              const std::string& certFile,
                                              const std::string& keyFile, std::string* error,
                                              bool http2 = true);
  ~TestDoHServer();
  TestDoHServer(const TestDoHServer&) = delete;
  TestDoHServer& operator=(const TestDoHServer&) = delete;

  void setMode(Mode mode) { mode_ = mode; }
  // Delay before each answer (benchmarks of upstream latency).
  void setDelay(std::chrono::microseconds delay) { delay_ = delay.count(); }

  size_t requestCount() const;
  size_t connectionCount() const { return connections_.load(); }
  std::vector<Request> requests() const;
  // Waits until at least n requests have arrived.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // The answer the server gives to `query` in mode answer (also used for plain UDP).
  static std::string answerFor(const std::string& query);

 private:
  TestDoHServer() = default;
  void acceptLoop();
  void serve(int fd);
  void serveHttp1(void* ssl);
  void serveHttp2(void* ssl);
  void record(Request request);
  // The response to one request as status, content type and body; none: never answer.
  struct Response {
    int status;
    std::string type;
    std::string body;
  };
  std::optional<Response> respond(const std::string& query);
  void waitUntilStopped();

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::atomic<Mode> mode_{Mode::answer};
  std::atomic<int64_t> delay_{0};
  std::atomic<size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  bool http2_ = true;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<int> connectionFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace velmora::testpeer
