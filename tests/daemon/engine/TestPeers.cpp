/*
 * Plays the far side of connections in end-to-end tests and lets a test check payloads by digest.
 * PeerServer's acceptor thread waits on the socket and gives each accepted descriptor to a handler
 * on a thread of its own; handlers only talk over the descriptor, and stop() closes it. Large
 * payloads pass through Sha256 in chunks, so both ends can compare short hex strings. A socket
 * belongs to the network namespace of the thread that creates it, so InNamespace has to be alive
 * on the thread that calls tcpListener, udpSocket or dialTcp; the socket keeps its namespace
 * afterwards.
 */
#include "tests/daemon/engine/TestPeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora::engine::testing {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}
void Sha256::add(const void* data, size_t n) {
  EVP_DigestUpdate(ctx_, data, n);
}
// Finalises the context, so it is called once, after the last add(). Each byte gives two digits,
// high half first: 0x3f becomes "3f".
std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < len; ++i) {
    s.push_back(digits[md[i] >> 4]);
    s.push_back(digits[md[i] & 15]);
  }
  return s;
}

std::string sha256OfFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Cannot equal a 64-digit digest, so a comparison fails and shows why.
  if (!fd) return "unreadable";
  Sha256 h;
  std::vector<uint8_t> buf(1 << 20);
  ssize_t n;
  while ((n = ::read(fd.get(), buf.data(), buf.size())) > 0)
    h.add(buf.data(), static_cast<size_t>(n));
  return h.hex();
}

void fillPattern(uint8_t* out, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    // Takes byte `at % 8` of the word number `at / 8`, lowest byte first. At 2400 the word is 300
    // (0x012c), so the byte is 0x2c; at 2401 it is 0x01. The value depends on the position alone,
    // so chunks of any size join without a seam.
    out[i] = static_cast<uint8_t>((at / 8) >> (8 * (at % 8)));
  }
}

bool readToEnd(int fd, std::string* out) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Only a signal is retried. A receive timeout set by dialTcp arrives as EAGAIN and ends the
    // read with false.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out) out->append(buf, static_cast<size_t>(n));
  }
}

void PeerServer::serveTcp(UniqueFd listener, Handler handler) {
  socket_ = std::move(listener);
  acceptor_ = std::thread([this, handler = std::move(handler)] {
    while (!stopping_) {
      pollfd p{socket_.get(), POLLIN, 0};
      // Nothing else wakes this thread, so the 100 ms timeout bounds how long stop() waits for it.
      if (poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptor is recorded together with its thread, because stop() needs both. A handler
      // must not close the descriptor itself: stop() would then close the number a second time.
      std::lock_guard lock(mutex_);
      connections_.push_back(fd);
      workers_.emplace_back([fd, handler] { handler(fd); });
    }
  });
}

void PeerServer::echoUdp(UniqueFd socket) {
  socket_ = std::move(socket);
  acceptor_ = std::thread([this] {
    char buf[65536];
    while (!stopping_) {
      pollfd p{socket_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(socket_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // An empty datagram is valid in UDP, so zero bytes are echoed too.
      if (n >= 0)
        ::sendto(socket_.get(), buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
    }
  });
}

// The order matters. Joining the acceptor first means no connection is added during the loops;
// shutdown then wakes handlers blocked in recv; descriptors are closed only after the workers end,
// since a freed number could be reused while a handler still holds it. A second call, such as the
// destructor's, finds no joinable thread and empty lists.
void PeerServer::stop() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mutex_);
  for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  for (auto& w : workers_) w.join();
  for (int fd : connections_) ::close(fd);
  connections_.clear();
  workers_.clear();
}

void HttpPeer::handle(int fd) {
  std::string req;
  char buf[4096];
  // The head may arrive in pieces, so the whole buffer is searched each time for the blank line
  // that ends it.
  while (req.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  const size_t headEnd = req.find("\r\n\r\n") + 4;
  auto reply = [fd](const std::string& body, const std::string& extra = "") {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n" + extra + "\r\n";
    sendAll(fd, head.data(), head.size());
    sendAll(fd, body.data(), body.size());
  };
  // The blank after the path is part of the match, so "/pages" does not count as "/page".
  if (req.rfind("GET /page ", 0) == 0) return reply("hello from the server side\n");
  if (req.rfind("GET /big ", 0) == 0) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bigBytes) +
                             "\r\nConnection: close\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) return;
    Sha256 h;
    std::vector<uint8_t> chunk(1 << 20);
    // `at` is both the count sent and the pattern offset. For 2500000 bytes the chunks are
    // 1048576, 1048576 and 402848.
    for (uint64_t at = 0; at < bigBytes;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bigBytes - at));
      fillPattern(chunk.data(), n, at);
      h.add(chunk.data(), n);
      if (!sendAll(fd, chunk.data(), n)) return;
      at += n;
    }
    // Stored only after the last chunk went out; a broken transfer returns earlier and leaves the
    // previous digest. The lock is needed because this runs on a worker thread.
    std::lock_guard lock(mutex);
    sentDigest = h.hex();
    return;
  }
  if (req.rfind("PUT /upload ", 0) == 0) {
    const auto cl = req.find("Content-Length: ");
    if (cl == std::string::npos) return;
    // 16 is the length of "Content-Length: ", and stoull stops at the CR after the digits.
    uint64_t remaining = std::stoull(req.substr(cl + 16));
    // A client that sends this header may hold its body back until it sees the interim answer.
    if (req.find("Expect: 100-continue") != std::string::npos)
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", 25);
    Sha256 h;
    // Body bytes may have come in with the head. They are hashed and counted first, or the loop
    // would wait for bytes already received.
    const std::string early = req.substr(headEnd);
    h.add(early.data(), early.size());
    remaining -= early.size();
    std::vector<char> body(1 << 20);
    while (remaining) {
      const ssize_t n = ::recv(fd, body.data(), std::min<uint64_t>(body.size(), remaining), 0);
      if (n <= 0) return;
      h.add(body.data(), static_cast<size_t>(n));
      remaining -= static_cast<uint64_t>(n);
    }
    return reply(h.hex());
  }
  const std::string notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  sendAll(fd, notFound.data(), notFound.size());
}

// Zero from recv means the peer ended its sending side, yet it can still receive, so the answer
// goes out afterwards. Shutting the write side lets the peer read to the end of the answer; the
// descriptor stays open until stop().
void halfCloseHandler(int fd) {
  Sha256 h;
  uint64_t total = 0;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return;
    if (n == 0) break;
    h.add(buf, static_cast<size_t>(n));
    total += static_cast<uint64_t>(n);
  }
  const std::string answer = "got " + std::to_string(total) + " " + h.hex();
  sendAll(fd, answer.data(), answer.size());
  ::shutdown(fd, SHUT_WR);
}

void echoHandler(int fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !sendAll(fd, buf, static_cast<size_t>(n))) return;
  }
}

InNamespace::InNamespace(const std::string& netnsPath) {
  // Namespaces are per thread, so thread-self is used; /proc/self would name the main thread's. It
  // is opened before setns, because afterwards it would name the target.
  own_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  UniqueFd target(::open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC));
  ok_ = own_ && target && setns(target.get(), CLONE_NEWNET) == 0;
}

InNamespace::~InNamespace() {
  // setns moves only the calling thread, so the object must be destroyed on the thread that made
  // it.
  if (own_) setns(own_.get(), CLONE_NEWNET);
}

namespace {
sockaddr_in addressOf(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}
}  // namespace

UniqueFd tcpListener(const std::string& ip, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // Lets a port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = addressOf(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return UniqueFd();
  return fd;
}

UniqueFd udpSocket(const std::string& ip, uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in sa = addressOf(ip, port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return UniqueFd();
  return fd;
}

UniqueFd dialTcp(const std::string& ip, uint16_t port, int timeoutSeconds, int* error) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval tv{timeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // On Linux the send timeout also bounds connect, which then fails with EINPROGRESS.
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in sa = addressOf(ip, port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (error) *error = errno;
    std::fprintf(stderr, "dial %s:%u: %s\n", ip.c_str(), port, std::strerror(errno));
    return UniqueFd();
  }
  return fd;
}

}  // namespace velmora::engine::testing
