/*
 * A small DNS-over-HTTPS server that tests can steer. start prepares TLS and the listening socket
 * and then launches an accept thread, which gives each connection a thread of its own running
 * serve. That loop reads HTTP/1.1 requests, records each one and replies according to the current
 * mode. mutex_ guards the connection list, the threads and the recorded requests, while changed_
 * wakes both tests waiting for requests and connections held open in hang mode. Shutdown depends
 * on a strict order, kept in the destructor.
 */
#include "tests/dns/peer/TestDoHServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace velmora::testpeer {

// Owns the OpenSSL context; a null one, left by a failed setup, is skipped.
struct TestDoHServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 may be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  // Blank text returns here, since find_last_not_of would find nothing either.
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Repeats until all bytes are written, as one call may take only part of them. False means the
// connection is unusable and the caller should end it.
bool writeAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The connection stays open after a reply, so Content-Length, counted in bytes, is what tells the
// client where the body ends.
std::string response(int status, const char* reason, const std::string& type,
                     const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Builds a reply from the query's own ID and question, with one address record if the type is A
// and no records otherwise. Input it cannot parse gets a bare 12-byte header with an error code.
std::string TestDoHServer::answerFor(const std::string& query) {
  std::string header = query.substr(0, std::min<size_t>(query.size(), 2));
  // A query shorter than two bytes still gets a full ID, padded with zeros.
  header.resize(2, '\0');
  const char rd = query.size() > 2 ? static_cast<char>(query[2] & 0x01) : 0;
  // The top bit marks a response and the lowest one echoes the client's recursion wish, so a query
  // with that bit set gets 0x81. The next byte says recursion is available, with code 0.
  header += static_cast<char>(0x80 | rd);
  header += static_cast<char>(0x80);
  // Walk the first question; anything this server cannot read is a format error.
  size_t pos = 12;
  // Needs more than the 12-byte header and a question count of exactly one.
  bool readable = query.size() > 12 && query[4] == 0 && query[5] == 1;
  while (readable) {
    if (pos >= query.size()) {
      readable = false;
      break;
    }
    const auto length = static_cast<unsigned char>(query[pos]);
    if (length == 0) break;
    // A label holds at most 63 bytes; larger values are compression pointers or reserved forms,
    // which are not followed here.
    if (length > 63) readable = false;
    pos += 1 + length;
  }
  // The five bytes are the closing zero of the name plus type and class. For a.b the walk goes 12,
  // 14, 16 and stops on the zero, so the question is 16 + 5 - 12 = 9 bytes long.
  if (!readable || pos + 5 > query.size()) {
    header[3] = static_cast<char>(0x81);  // FORMERR
    return header + std::string(8, '\0');
  }
  const std::string question = query.substr(12, pos + 5 - 12);
  // The last four bytes are type and class, so these two are the type; 0 and 1 mean A.
  const bool isA = question[question.size() - 4] == 0 && question[question.size() - 3] == 1;
  // One question, then the high byte of the answer count; its low byte follows. The explicit
  // length is needed because the text starts with a zero byte.
  header += std::string("\0\x01\0", 3);
  header += static_cast<char>(isA ? 1 : 0);
  header += std::string(4, '\0');
  std::string answer = header + question;
  if (isA) {
    // C0 0C points back to the name at offset 12. Then come type A, class IN, a lifetime of 0x012C
    // = 300 seconds and a data length of 4.
    answer += std::string("\xC0\x0C\0\x01\0\x01\0\0\x01\x2C\0\x04", 12);
    in_addr address{};
    inet_pton(AF_INET, answerAddress, &address);
    // inet_pton already stores network byte order, so the four bytes are copied as they lie.
    answer.append(reinterpret_cast<const char*>(&address), 4);
  }
  return answer;
}

std::unique_ptr<TestDoHServer> TestDoHServer::start(const std::string& address, uint16_t port,
                                                    const std::string& certFile,
                                                    const std::string& keyFile,
                                                    std::string* error) {
  // Reads errno, so it has to follow the failed call directly. Returning null also destroys the
  // half-built server, whose destructor checks each descriptor and the thread before using them.
  auto fail = [&](const std::string& what) -> std::unique_ptr<TestDoHServer> {
    if (error) *error = what + ": " + std::strerror(errno);
    return nullptr;
  };
  std::signal(SIGPIPE, SIG_IGN);  // a client that went away must not end the process
  std::unique_ptr<TestDoHServer> server(new TestDoHServer);
  server->tls_ = std::make_unique<Tls>();
  server->tls_->ctx = SSL_CTX_new(TLS_server_method());
  if (!server->tls_->ctx ||
      SSL_CTX_use_certificate_chain_file(server->tls_->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(server->tls_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // OpenSSL reports through its own error queue and not errno, so this failure does not go
    // through fail.
    if (error) *error = "TLS setup failed for " + certFile;
    return nullptr;
  }
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listenFd_ < 0) return fail("socket");
  const int one = 1;
  // Lets a test bind the port again while old connections on it are still in TIME_WAIT.
  setsockopt(server->listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) return fail("address");
  if (::bind(server->listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return fail("bind " + address + ":" + std::to_string(port));
  if (::listen(server->listenFd_, 128) != 0) return fail("listen");
  server->wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (server->wakeFd_ < 0) return fail("eventfd");
  // Started last, because the loop uses the context and both descriptors at once. The raw pointer
  // stays valid since the destructor joins this thread.
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TestDoHServer::~TestDoHServer() {
  // Set before the wake-up, so the accept loop sees it whichever way it leaves poll.
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  // Joined before the lists are touched: after this no new connection or thread can be added.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    // shutdown makes a blocked SSL_read return, but leaves closing the descriptor to the serve
    // thread that owns it.
    for (const int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so they can be joined without the mutex. Each takes that mutex on
    // its way out, so joining under it would deadlock.
    threads.swap(threads_);
  }
  changed_.notify_all();
  for (auto& t : threads) t.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TestDoHServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // After an interrupted poll both revents are still zero, so the loop just polls again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    const std::lock_guard lock(mutex_);
    // Listed before its thread starts, so the destructor can always reach the connection. Threads
    // that finish stay in threads_ until the destructor joins them.
    connectionFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestDoHServer::record(Request request) {
  {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_all();
}

void TestDoHServer::serve(int fd) {
  SSL* const ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    // Lives as long as the connection: bytes read past one body are the start of the next request.
    std::string buffer;
    char chunk[16384];
    for (;;) {
      size_t end = buffer.find("\r\n\r\n");
      while (end == std::string::npos) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        // Covers a closed connection, an error and the destructor's shutdown alike; the jump
        // leaves both loops for the one cleanup path.
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
        end = buffer.find("\r\n\r\n");
      }
      Request request;
      size_t contentLength = 0;
      size_t lineStart = 0;
      for (bool first = true; lineStart < end; first = false) {
        size_t lineEnd = buffer.find("\r\n", lineStart);
        const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 2;
        if (first) {
          const size_t sp1 = line.find(' ');
          const size_t sp2 = line.find(' ', sp1 + 1);
          request.method = line.substr(0, sp1);
          // For "POST /dns-query HTTP/1.1" the spaces are at 4 and 15, so the target is 15 - 4 - 1
          // = 10 characters from position 5.
          request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
          continue;
        }
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string name = lower(line.substr(0, colon));
        const std::string value = trim(line.substr(colon + 1));
        if (name == "host") request.host = value;
        if (name == "content-type") request.contentType = value;
        if (name == "accept") request.accept = value;
        if (name == "content-length") contentLength = std::min<size_t>(std::stoul(value), 65535);
      }
      // Removes the headers and the four bytes that end them, so the body starts at index 0.
      buffer.erase(0, end + 4);
      while (buffer.size() < contentLength) {
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<size_t>(n));
      }
      request.body = buffer.substr(0, contentLength);
      buffer.erase(0, contentLength);
      const std::string query = request.body;
      // Recorded before the delay and the reply, so a test can wait for a request even if its
      // answer is late or never comes. The query was copied above because the request is moved
      // away.
      record(std::move(request));

      if (const int64_t delay = delay_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
      std::string reply;
      // Read anew for each request, so a test can change the behaviour on an open connection.
      switch (mode_.load()) {
        case Mode::answer:
          reply = response(200, "OK", "application/dns-message", answerFor(query));
          break;
        case Mode::status503:
          reply = response(503, "Service Unavailable", "text/plain", "unavailable");
          break;
        case Mode::hang: {
          std::unique_lock lock(mutex_);
          // Sends nothing until the server stops. Jumping out of this block releases the lock,
          // which the cleanup then takes again.
          changed_.wait(lock, [this] { return stopping_.load(); });
          goto done;
        }
        case Mode::foreignID: {
          std::string answer = answerFor(query);
          // XOR with a nonzero value always changes the byte, so the ID cannot match: 0x12 becomes
          // 0x48.
          answer[0] = static_cast<char>(answer[0] ^ 0x5A);
          reply = response(200, "OK", "application/dns-message", answer);
          break;
        }
        case Mode::shortBody:
          // Eight bytes are less than the 12-byte DNS header, though the HTTP length is correct
          // for them.
          reply = response(200, "OK", "application/dns-message", answerFor(query).substr(0, 8));
          break;
      }
      if (!writeAll(ssl, reply)) break;
    }
  }
done:
  // Frees the TLS state but not the socket, which SSL_set_fd leaves to the caller.
  SSL_free(ssl);
  // Removal and close happen under one lock, so the destructor never shuts down a number the
  // system has already given to another socket.
  const std::lock_guard lock(mutex_);
  connectionFds_.erase(std::remove(connectionFds_.begin(), connectionFds_.end(), fd),
                       connectionFds_.end());
  ::close(fd);
}

size_t TestDoHServer::requestCount() const {
  const std::lock_guard lock(mutex_);
  return requests_.size();
}

// Returns a copy, so the caller can read it while connections keep recording.
std::vector<TestDoHServer::Request> TestDoHServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

bool TestDoHServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so requests that came earlier count and n = 0 returns
  // at once. The result is false if the time runs out first.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace velmora::testpeer
