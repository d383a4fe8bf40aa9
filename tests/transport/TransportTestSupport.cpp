/*
 * Collects log lines and stream bytes for the tests, and runs small loopback TCP servers with
 * ready handlers. A sink shares ownership of its record and locks it, so it may be called from any
 * thread and may outlive the collector. A TcpServer has one accepting thread and starts a worker
 * for each connection, which hands the socket to the handler. Its destructor waits for all of
 * them, so a handler has to return once its connection ends.
 */
#include "tests/transport/TransportTestSupport.h"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace velmora::testing {

std::function<void(const std::string&)> LogCapture::sink() {
  return [shared = shared_](const std::string& line) {
    std::lock_guard lock(shared->mutex);
    shared->lines.push_back(line);
  };
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->lines;
}

bool LogCapture::contains(const std::string& text) const {
  return count(text) > 0;
}

// Whole lines are compared: a line "abc def" is not counted for "abc". contains() and waitFor()
// follow the same rule, and findPrefix() is the one to use when the end of a line varies.
size_t LogCapture::count(const std::string& text) const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<size_t>(std::count_if(shared_->lines.begin(), shared_->lines.end(),
                                           [&](const std::string& l) { return l == text; }));
}

std::optional<size_t> LogCapture::findPrefix(const std::string& prefix) const {
  std::lock_guard lock(shared_->mutex);
  for (size_t i = 0; i < shared_->lines.size(); ++i) {
    if (shared_->lines[i].rfind(prefix, 0) == 0) return i;
  }
  return std::nullopt;
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  // The lock is taken anew for each check and not held between them, so the sink can add lines
  // during the wait.
  return waitUntil([&] { return contains(text); }, timeout);
}

std::function<void(std::vector<uint8_t>)> ByteCollector::sink() {
  return [shared = shared_](std::vector<uint8_t> b) {
    std::lock_guard lock(shared->mutex);
    shared->bytes.insert(shared->bytes.end(), b.begin(), b.end());
  };
}

std::vector<uint8_t> ByteCollector::bytes() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->bytes;
}

size_t ByteCollector::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->bytes.size();
}

TcpServer::TcpServer(std::function<void(UniqueFd)> handler, uint16_t port)
    : handler_(std::move(handler)) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 64) != 0) {
    // No thread is started and port_ stays 0; the socket closes with fd.
    return;
  }
  serve(std::move(fd));
}

TcpServer::TcpServer(std::function<void(UniqueFd)> handler, UniqueFd listening)
    : handler_(std::move(handler)) {
  serve(std::move(listening));
}

void TcpServer::serve(UniqueFd listening) {
  listener_ = std::move(listening);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Reads the address back from the socket, which gives the real port when the system picked it.
  // port_ is set before the thread starts, so it is ready when the constructor returns.
  if (!listener_ || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd p{listener_.get(), POLLIN, 0};
      // Wakes every 20 ms to look at stopping_, as nothing else interrupts the wait. The flag is
      // read when no connection is pending, so connections already queued are still accepted.
      if (::poll(&p, 1, 20) <= 0) {
        if (stopping_) return;
        continue;
      }
      UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      // The worker owns the socket and moves it into the handler, hence the mutable lambda.
      workers_.emplace_back([this, c = std::move(client)]() mutable { handler_(std::move(c)); });
    }
  });
}

TcpServer::~TcpServer() {
  stopping_ = true;
  // The accepting thread goes first, so workers_ can't grow while its threads are joined. A
  // handler still blocked on an open connection holds up the destructor.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  for (auto& w : workers_) w.join();
}

std::function<void(UniqueFd)> TcpServer::sender(uint64_t bytes) {
  return [bytes](UniqueFd fd) {
    std::vector<uint8_t> chunk(256 * 1024);
    // The byte at offset i is i * 7 modulo 256, so offset 37 gives 259 - 256 = 3. The chunk length
    // is a multiple of 256, so the pattern runs on unbroken from one chunk to the next.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7);
    uint64_t left = bytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (!sendAll(fd.get(), chunk.data(), n)) return;
      left -= n;
    }
  };
}

std::string patternBody(size_t n) {
  std::string body(n, '\0');
  // Steps of 7 pass through all 26 letters before repeating: a, h, o and so on. The i / 65536 term
  // moves the pattern on by one more letter per 64 KiB: offset 65536 gives 'j' where it would
  // otherwise give 'i'.
  for (size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 65536) % 26);
  return body;
}

std::function<void(UniqueFd)> TcpServer::http() {
  return [](UniqueFd fd) {
    std::string head;
    char c;
    // Read one byte at a time so that nothing of the request body is taken along with the head;
    // /count has to find all of it still in the socket.
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) {
      head += c;
    }
    std::string body;
    if (head.rfind("GET /size/", 0) == 0) {
      // "GET /size/" is 10 characters long, and stoul stops at the space after the number.
      body = patternBody(std::stoul(head.substr(10)));
    } else if (head.rfind("POST /count", 0) == 0) {
      const auto at = head.find("Content-Length: ");
      // "Content-Length: " is 16 characters long, and its case must match. With a length of 5 and
      // a full body the answer is "received 5".
      const size_t length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      body = "received " + std::to_string(readAll(fd.get(), length).size());
    }
    const std::string response =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    sendAll(fd.get(), response.data(), response.size());
  };
}

}  // namespace velmora::testing

namespace velmora::testing {
std::function<void(UniqueFd)> TcpServer::echoer() {
  return [](UniqueFd fd) {
    char buf[65536];
    for (;;) {
      const ssize_t r = ::recv(fd.get(), buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      // 0 is the client's half-close. Leaving the loop destroys fd, which closes the connection
      // and gives the client its end of stream.
      if (r <= 0) break;
      if (!sendAll(fd.get(), buf, static_cast<size_t>(r))) break;
    }
  };
}
}  // namespace velmora::testing
