#include "tests/daemon/dns/peer/TestDoHServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <map>
#include <tuple>

namespace velmora::testpeer {

struct TestDoHServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return {};
  const size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

bool writeAll(SSL* ssl, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string response(int status, const char* reason, const std::string& type,
                     const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength,
                   const unsigned char* in, unsigned int inLength, void* arg) {
  const bool http2 = *static_cast<const bool*>(arg);
  for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
    const std::string offered(reinterpret_cast<const char*>(in + i + 1), in[i]);
    if (offered == "h2" && http2) {
      *out = in + i + 1;
      *outLength = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  for (unsigned i = 0; i < inLength; i += 1 + in[i]) {
    if (std::string(reinterpret_cast<const char*>(in + i + 1), in[i]) == "http/1.1") {
      *out = in + i + 1;
      *outLength = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

std::string TestDoHServer::answerFor(const std::string& query) {
  std::string header = query.substr(0, std::min<size_t>(query.size(), 2));
  header.resize(2, '\0');
  const char rd = query.size() > 2 ? static_cast<char>(query[2] & 0x01) : 0;
  header += static_cast<char>(0x80 | rd);
  header += static_cast<char>(0x80);
  // Walk the first question; anything this server cannot read is a format error.
  size_t pos = 12;
  bool readable = query.size() > 12 && query[4] == 0 && query[5] == 1;
  while (readable) {
    if (pos >= query.size()) {
      readable = false;
      break;
    }
    const auto length = static_cast<unsigned char>(query[pos]);
    if (length == 0) break;
    if (length > 63) readable = false;
    pos += 1 + length;
  }
  if (!readable || pos + 5 > query.size()) {
    header[3] = static_cast<char>(0x81);  // FORMERR
    return header + std::string(8, '\0');
  }
  const std::string question = query.substr(12, pos + 5 - 12);
  const bool isA = question[question.size() - 4] == 0 && question[question.size() - 3] == 1;
  header += std::string("\0\x01\0", 3);
  header += static_cast<char>(isA ? 1 : 0);
  header += std::string(4, '\0');
  std::string answer = header + question;
  if (isA) {
    answer += std::string("\xC0\x0C\0\x01\0\x01\0\0\x01\x2C\0\x04", 12);
    in_addr address{};
    inet_pton(AF_INET, answerAddress, &address);
    answer.append(reinterpret_cast<const char*>(&address), 4);
  }
  return answer;
}

std::unique_ptr<TestDoHServer> TestDoHServer::start(const std::string& address, uint16_t port,
                                                    const std::string& certFile,
                                                    const std::string& keyFile, std::string* error,
                                                    bool http2) {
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
    if (error) *error = "TLS setup failed for " + certFile;
    return nullptr;
  }
  server->http2_ = http2;
  SSL_CTX_set_alpn_select_cb(server->tls_->ctx, &selectProtocol, &server->http2_);
  server->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listenFd_ < 0) return fail("socket");
  const int one = 1;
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
  server->acceptThread_ = std::thread([s = server.get()] { s->acceptLoop(); });
  return server;
}

TestDoHServer::~TestDoHServer() {
  stopping_ = true;
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    for (const int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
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
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_ || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;  // answers go out at once, as a resolver's do
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    const std::lock_guard lock(mutex_);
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

std::optional<TestDoHServer::Response> TestDoHServer::respond(const std::string& query) {
  if (const int64_t delay = delay_.load())
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
  switch (mode_.load()) {
    case Mode::answer:
      return Response{200, "application/dns-message", answerFor(query)};
    case Mode::status503:
      return Response{503, "text/plain", "unavailable"};
    case Mode::hang:
      return std::nullopt;
    case Mode::foreignID: {
      std::string answer = answerFor(query);
      answer[0] = static_cast<char>(answer[0] ^ 0x5A);
      return Response{200, "application/dns-message", answer};
    }
    case Mode::shortBody:
      return Response{200, "application/dns-message", answerFor(query).substr(0, 8)};
  }
  return std::nullopt;
}

void TestDoHServer::waitUntilStopped() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return stopping_.load(); });
}

void TestDoHServer::serve(int fd) {
  SSL* const ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const unsigned char* alpn = nullptr;
    unsigned alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    if (alpnLength == 2 && std::memcmp(alpn, "h2", 2) == 0) {
      serveHttp2(ssl);
    } else {
      serveHttp1(ssl);
    }
  }
  SSL_free(ssl);
  const std::lock_guard lock(mutex_);
  connectionFds_.erase(std::remove(connectionFds_.begin(), connectionFds_.end(), fd),
                       connectionFds_.end());
  ::close(fd);
}

void TestDoHServer::serveHttp1(void* opaque) {
  SSL* const ssl = static_cast<SSL*>(opaque);
  std::string buffer;
  char chunk[16384];
  auto readMore = [&] {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return;
    Request request;
    request.protocol = "http/1.1";
    size_t contentLength = 0;
    size_t lineStart = 0;
    for (bool first = true; lineStart < end; first = false) {
      const size_t lineEnd = buffer.find("\r\n", lineStart);
      const std::string line = buffer.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      if (first) {
        const size_t sp1 = line.find(' ');
        const size_t sp2 = line.find(' ', sp1 + 1);
        request.method = line.substr(0, sp1);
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
    buffer.erase(0, end + 4);
    while (buffer.size() < contentLength)
      if (!readMore()) return;
    request.body = buffer.substr(0, contentLength);
    buffer.erase(0, contentLength);
    const std::string query = request.body;
    record(std::move(request));

    const std::optional<Response> r = respond(query);
    if (!r) {
      waitUntilStopped();
      return;
    }
    const char* reason = r->status == 200 ? "OK" : "Service Unavailable";
    if (!writeAll(ssl, response(r->status, reason, r->type, r->body))) return;
  }
}

namespace {

// One HTTP/2 connection's state; nghttp2 calls back into it.
struct Http2Connection {
  struct Stream {
    TestDoHServer::Request request;
    std::string statusText, contentLength, contentType;
    std::string body;
    size_t sent = 0;
  };
  std::function<void(TestDoHServer::Request)> record;
  std::function<std::optional<std::tuple<int, std::string, std::string>>(const std::string&)>
      respond;
  std::map<int32_t, Stream> streams;
  nghttp2_session* session = nullptr;

  static ssize_t readBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* self = static_cast<Http2Connection*>(user);
    auto it = self->streams.find(id);
    if (it == self->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& s = it->second;
    const size_t n = std::min(length, s.body.size() - s.sent);
    std::memcpy(buf, s.body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void answer(int32_t id) {
    Stream& s = streams[id];
    const std::string query = s.request.body;
    record(s.request);
    const auto r = respond(query);
    if (!r) return;  // hang: the stream stays open
    s.statusText = std::to_string(std::get<0>(*r));
    s.contentType = std::get<1>(*r);
    s.body = std::get<2>(*r);
    s.contentLength = std::to_string(s.body.size());
    auto header = [](const std::string& name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string status = ":status", type = "content-type", length = "content-length";
    const nghttp2_nv headers[] = {header(status, s.statusText), header(type, s.contentType),
                                  header(length, s.contentLength)};
    nghttp2_data_provider provider{};
    provider.read_callback = &readBody;
    nghttp2_submit_response(session, id, headers, 3, &provider);
  }
};

}  // namespace

void TestDoHServer::serveHttp2(void* opaque) {
  SSL* const ssl = static_cast<SSL*>(opaque);
  Http2Connection connection;
  connection.record = [this](Request r) { record(std::move(r)); };
  connection.respond =
      [this](const std::string& q) -> std::optional<std::tuple<int, std::string, std::string>> {
    const auto r = respond(q);
    if (!r) return std::nullopt;
    return std::make_tuple(r->status, r->type, r->body);
  };

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Http2Connection*>(user);
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
          self->streams[frame->hd.stream_id].request.protocol = "h2";
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks,
      [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
         const uint8_t* value, size_t valueLength, uint8_t, void* user) {
        auto* self = static_cast<Http2Connection*>(user);
        Request& r = self->streams[frame->hd.stream_id].request;
        const std::string n(reinterpret_cast<const char*>(name), nameLength);
        const std::string v(reinterpret_cast<const char*>(value), valueLength);
        if (n == ":method") r.method = v;
        if (n == ":path") r.target = v;
        if (n == ":authority") r.host = v;
        if (n == "content-type") r.contentType = v;
        if (n == "accept") r.accept = v;
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks,
      [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t length, void* user) {
        auto* self = static_cast<Http2Connection*>(user);
        std::string& body = self->streams[id].request.body;
        if (body.size() + length <= 65535) body.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* self = static_cast<Http2Connection*>(user);
        const bool requestEnds =
            (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
        if (requestEnds && self->streams.count(frame->hd.stream_id))
          self->answer(frame->hd.stream_id);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, int32_t id, uint32_t, void* user) {
        static_cast<Http2Connection*>(user)->streams.erase(id);
        return 0;
      });
  nghttp2_session_server_new(&connection.session, callbacks, &connection);
  nghttp2_session_callbacks_del(callbacks);
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 1);

  char chunk[16384];
  for (;;) {
    std::string pending;  // one TLS record for everything nghttp2 has to send
    for (;;) {
      const uint8_t* out = nullptr;
      const ssize_t n = nghttp2_session_mem_send(connection.session, &out);
      if (n < 0) goto done;
      if (n == 0) break;
      pending.append(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    }
    if (!pending.empty() && !writeAll(ssl, pending)) goto done;
    if (!nghttp2_session_want_read(connection.session) &&
        !nghttp2_session_want_write(connection.session))
      break;
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(connection.session, reinterpret_cast<const uint8_t*>(chunk),
                                 static_cast<size_t>(n)) < 0)
      break;
  }
done:
  nghttp2_session_del(connection.session);
}

size_t TestDoHServer::requestCount() const {
  const std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<TestDoHServer::Request> TestDoHServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

bool TestDoHServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace velmora::testpeer
