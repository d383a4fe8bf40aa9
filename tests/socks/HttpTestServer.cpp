/*
 * Answers one HTTP request on each accepted socket, then returns. ScriptedServer hands serve a
 * connected descriptor; serve collects the request head, picks a route from method and path, and
 * sends the response through sendAll, directly or by way of sendText. While a thread is inside
 * sendAll its id stands in sending_, guarded by sendingMutex_, so blockedSends can tell from
 * another thread which responses are stalled. The page and pattern routes add their body bytes to
 * served_, an atomic that needs no lock.
 */
#include "tests/socks/HttpTestServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tests/socks/TestData.h"
#include "tests/socks/TestSocket.h"
#include "tests/support/Wait.h"

namespace velmora::sockstest {

namespace {

constexpr std::size_t maxHeaderBytes = 16 * 1024;
constexpr std::size_t ioChunkBytes = 256 * 1024;

std::string header(const std::string& status, const std::string& type, std::uint64_t length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

std::uint64_t contentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // The 17 skips the searched text: CRLF, the 14 characters of the name and the colon. Lowercasing
  // keeps positions, so the offset also fits head; strtoull skips the space and stops at the CR.
  return std::strtoull(head.c_str() + at + 17, nullptr, 10);
}

}  // namespace

HttpTestServer::HttpTestServer() : server_([this](int fd) { serve(fd); }) {}

HttpTestServer::~HttpTestServer() {
  stop();
}

void HttpTestServer::stop() {
  server_.stop();
}

bool HttpTestServer::sendAll(int fd, const std::uint8_t* data, std::size_t length) {
  // A blocking send sleeps only while the socket has no room, so the sending thread's
  // state tells whether the response is held back; the fast path stays one call.
  const pid_t self = ::gettid();
  {
    std::lock_guard lock(sendingMutex_);
    sending_.push_back(self);
  }
  bool sent = true;
  while (length > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the test process.
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      sent = false;
      break;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  std::lock_guard lock(sendingMutex_);
  // Reached on failure too, since the loop breaks instead of returning; a stale id would otherwise
  // stay in the list.
  sending_.erase(std::find(sending_.begin(), sending_.end(), self));
  return sent;
}

bool HttpTestServer::sendText(int fd, const std::string& text) {
  return sendAll(fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

int HttpTestServer::blockedSends() const {
  std::lock_guard lock(sendingMutex_);
  return static_cast<int>(std::count_if(sending_.begin(), sending_.end(), [](pid_t thread) {
    return testsupport::schedulerState(thread) == 'S';
  }));
}

void HttpTestServer::serve(int fd) {
  std::string head;
  std::vector<std::uint8_t> buffer(ioChunkBytes);
  std::size_t bodyStart = std::string::npos;
  while (bodyStart == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    bodyStart = head.find("\r\n\r\n");
    if (bodyStart == std::string::npos && head.size() > maxHeaderBytes) return;
  }
  // The last recv may already hold the start of the body; it is kept here because no later recv
  // returns it.
  std::string early = head.substr(bodyStart + 4);
  head.resize(bodyStart + 2);
  const auto firstSpace = head.find(' ');
  // With no first space, npos + 1 wraps to 0 and this search starts over at the front; the check
  // below still rejects the request.
  const auto secondSpace = head.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
  const std::string method = head.substr(0, firstSpace);
  const std::string path = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);

  if (method == "GET" && path == "/page") {
    const std::string body = pageBody;
    if (sendText(fd, header("200 OK", "text/html", body.size()) + body)) served_ += body.size();
    return;
  }
  if (method == "GET" && path.rfind("/bytes/", 0) == 0) {
    // /bytes/300000 gives 300000, sent as 262144 bytes and then 37856; the 7 is the length of the
    // prefix.
    const std::uint64_t total = std::strtoull(path.c_str() + 7, nullptr, 10);
    if (!sendText(fd, header("200 OK", "application/octet-stream", total))) return;
    for (std::uint64_t offset = 0; offset < total;) {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - offset));
      TestPattern::fill(offset, buffer.data(), n);
      if (!sendAll(fd, buffer.data(), n)) return;
      offset += n;
      served_ += n;
    }
    return;
  }
  if ((method == "POST" || method == "PUT") && path == "/upload") {
    const std::uint64_t total = contentLength(head);
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The interim answer goes out before more of the body is read, because a client that asked for
    // it may hold the body back until then.
    if (lower.find("\r\nexpect: 100-continue") != std::string::npos &&
        !sendText(fd, "HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    Sha256 hash;
    // Bytes beyond the declared length are left out of both count and hash.
    std::uint64_t received = std::min<std::uint64_t>(early.size(), total);
    hash.update(reinterpret_cast<const std::uint8_t*>(early.data()),
                static_cast<std::size_t>(received));
    while (received < total) {
      const ssize_t n = ::recv(
          fd, buffer.data(),
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), total - received)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hash.update(buffer.data(), static_cast<std::size_t>(n));
      received += static_cast<std::uint64_t>(n);
    }
    const std::string body =
        "received=" + std::to_string(received) + " sha256=" + hash.hex() + "\n";
    sendText(fd, header("200 OK", "text/plain", body.size()) + body);
    return;
  }
  const std::string body = "not found\n";
  sendText(fd, header("404 Not Found", "text/plain", body.size()) + body);
}

}  // namespace velmora::sockstest
