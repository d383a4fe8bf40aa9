#include "app/health/HTTPProbe.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/Utf8.h"

namespace velmora {

namespace {

// Enough for "HTTP/1.1", which comes before the status code.
constexpr std::size_t responsePrefixBytes = 8;
// The SOCKS version and the method the proxy chose.
constexpr std::size_t methodReplyBytes = 2;
// The reply to a CONNECT with an IPv4 bound address, which is what the local proxy sends.
constexpr std::size_t connectReplyBytes = 10;
// The request gives the name's length in a single byte.
constexpr std::size_t maxSOCKSNameBytes = 255;

}  // namespace

// The clock starts at construction and is read from queue_, so queue_ has to stay declared before
// started_ in the class.
HTTPProbe::HTTPProbe(std::shared_ptr<Connection> conn, std::shared_ptr<SerialQueue> queue,
                     std::string stage, Completion completion)
    : conn_(std::move(conn)),
      queue_(std::move(queue)),
      started_(queue_->now()),
      completion_(std::move(completion)),
      stage_(std::move(stage)) {}

std::shared_ptr<HTTPProbe> HTTPProbe::create(std::shared_ptr<Connection> conn,
                                             std::shared_ptr<SerialQueue> queue, std::string stage,
                                             Completion completion) {
  // The constructor is private, which rules out make_shared; shared_from_this needs the object to
  // be owned by a shared_ptr before start is called.
  return std::shared_ptr<HTTPProbe>(
      new HTTPProbe(std::move(conn), std::move(queue), std::move(stage), std::move(completion)));
}

NetworkParameters HTTPProbe::connectionParameters() {
  NetworkParameters parameters = NetworkParameters::tcp();
  parameters.ipVersion = IPVersion::v4;
  return parameters;
}

void HTTPProbe::runDirect(std::shared_ptr<SerialQueue> queue, const CaptivePortalHost& host,
                          const std::string& path, double timeoutSeconds, Completion completion) {
  auto conn = Connection::create({host.host, host.port}, connectionParameters());
  auto probe = create(std::move(conn), std::move(queue), stageDNSOrConnect, std::move(completion));
  // Host and path are captured by value, since the callback runs after this function has returned.
  probe->start(timeoutSeconds, [host, path](HTTPProbe& p) { p.sendRequest(host, path); });
}

void HTTPProbe::runProxied(std::shared_ptr<SerialQueue> queue, std::uint16_t socksPort,
                           const CaptivePortalHost& host, const std::string& path,
                           double timeoutSeconds, Completion completion) {
  if (socksPort == 0) {
    queue->async([completion = std::move(completion)] {
      completion(ProbeOutcome::failed(stageConnectLocal, "bad port", 0));
    });
    return;
  }
  auto conn = Connection::create({"127.0.0.1", socksPort}, connectionParameters());
  auto probe = create(std::move(conn), std::move(queue), stageConnectLocal, std::move(completion));
  probe->start(timeoutSeconds, [host, path](HTTPProbe& p) { p.startSOCKS(host, path); });
}

HTTPProbe::Bytes HTTPProbe::requestBytes(const CaptivePortalHost& host, const std::string& path) {
  const std::string text = "HEAD " + path + " HTTP/1.1\r\nHost: " + host.authority() +
                           "\r\nUser-Agent: Velmora-probe\r\nConnection: close\r\n\r\n";
  return Bytes(text.begin(), text.end());
}

// The layout is five leading bytes, the name, then the port with its high byte first. A 9-byte
// name with port 80 takes 16 bytes and ends in 0x00 0x50.
HTTPProbe::Bytes HTTPProbe::socksConnectRequest(const std::string& host, std::uint16_t port) {
  const std::size_t length = std::min(host.size(), maxSOCKSNameBytes);
  Bytes request(5 + length + 2);
  request[0] = 0x05;  // version
  request[1] = 0x01;  // CONNECT
  request[2] = 0x00;
  request[3] = 0x03;  // a domain name
  request[4] = static_cast<std::uint8_t>(length);
  std::copy_n(host.begin(), length, request.begin() + 5);
  request[5 + length] = static_cast<std::uint8_t>(port >> 8);
  request[6 + length] = static_cast<std::uint8_t>(port & 0xff);
  return request;
}

std::string HTTPProbe::socksReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "0x01 general failure: no mux channel";
    case 5:
      return "0x05 refused: phone could not dial";
    case 6:
      return "0x06 ttl expired: no SYN_ACK from phone";
    // Two hex digits at least, so code 2 reads "0x02".
    default: {
      char text[8];
      std::snprintf(text, sizeof text, "0x%02x", code);
      return text;
    }
  }
}

// Fractions are cut off, not rounded: 37.9 ms is reported as 37.
std::int64_t HTTPProbe::elapsedMs() const {
  const std::chrono::duration<double> seconds = queue_->now() - started_;
  return static_cast<std::int64_t>(seconds.count() * 1000.0);
}

void HTTPProbe::start(double timeoutSeconds, std::function<void(HTTPProbe&)> onReady) {
  onReady_ = std::move(onReady);
  auto self = shared_from_this();
  // This closure and the timeout's own the probe while it runs. The first makes a cycle through
  // conn_, which finish breaks by clearing the handler.
  conn_->setStateHandler([self](const NetworkState& state) { self->handleState(state); });
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(timeoutSeconds));
  timeout_ = queue_->after(timeout, [self] { self->handleTimeout(); });
  conn_->start(queue_);
}

void HTTPProbe::handleState(const NetworkState& state) {
  if (finished_) return;
  switch (state.kind) {
    case NetworkState::Kind::waiting:
      // Kept for the timeout text: a direct probe goes on waiting, and this error may be the best
      // explanation if it never connects.
      lastWaiting_ = state.error.message();
      // Nothing waits behind a local port: a refusal there is final.
      if (stage_ == stageConnectLocal) fail(lastWaiting_);
      break;
    case NetworkState::Kind::failed:
      fail(state.error.message());
      break;
    case NetworkState::Kind::ready:
      if (onReady_) onReady_(*this);
      break;
    // None of these ends the probe; the timeout still covers it.
    case NetworkState::Kind::setup:
    case NetworkState::Kind::preparing:
    case NetworkState::Kind::cancelled:
      break;
  }
}

void HTTPProbe::handleTimeout() {
  fail(lastWaiting_.empty() ? "timeout" : "timeout, " + lastWaiting_);
}

void HTTPProbe::send(Bytes bytes) {
  // Success needs no action here, because the caller has already queued the read for the reply.
  conn_->send(std::move(bytes), [self = shared_from_this()](std::error_code error) {
    if (error) self->fail("send: " + error.message());
  });
}

// Passes on exactly n bytes, so the handlers may index them without checking. A short read fails
// with the error's text, or as "closed by peer" when there is no error.
void HTTPProbe::receiveExactly(std::size_t n, std::function<void(const Bytes&)> next) {
  conn_->receive(n, n,
                 [self = shared_from_this(), n, next = std::move(next)](Bytes content, bool,
                                                                        std::error_code error) {
                   if (self->finished_) return;
                   if (content.size() == n) {
                     next(content);
                   } else {
                     self->fail(error ? error.message() : "closed by peer");
                   }
                 });
}

void HTTPProbe::sendRequest(const CaptivePortalHost& host, const std::string& path) {
  // Set before sending, so that a send error is already reported under this stage. The proxied
  // path also arrives here once its CONNECT is granted.
  stage_ = stageHTTPResponse;
  send(requestBytes(host, path));
  receiveExactly(responsePrefixBytes, [this](const Bytes& bytes) { checkResponse(bytes); });
}

void HTTPProbe::checkResponse(const Bytes& bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (utf8::decodeLossy(text).starts_with("HTTP/1.")) {
    finish(ProbeOutcome::ok(elapsedMs()));
  } else {
    fail("not HTTP");
  }
}

void HTTPProbe::startSOCKS(const CaptivePortalHost& host, const std::string& path) {
  stage_ = stageSOCKSNego;
  // Version 5, one method offered, and that method is "no authentication".
  send({0x05, 0x01, 0x00});
  receiveExactly(methodReplyBytes,
                 [this, host, path](const Bytes& bytes) { handleMethodReply(bytes, host, path); });
}

void HTTPProbe::handleMethodReply(const Bytes& bytes, const CaptivePortalHost& host,
                                  const std::string& path) {
  // Goes on only if the proxy speaks version 5 and accepted the offered method.
  if (bytes != Bytes{0x05, 0x00}) {
    stage_ = stageSOCKSNego;
    fail("unexpected reply");
    return;
  }
  stage_ = stageSOCKSReply;
  send(socksConnectRequest(host.host, host.port));
  receiveExactly(connectReplyBytes,
                 [this, host, path](const Bytes& reply) { handleConnectReply(reply, host, path); });
}

void HTTPProbe::handleConnectReply(const Bytes& bytes, const CaptivePortalHost& host,
                                   const std::string& path) {
  const std::uint8_t code = bytes[1];
  // Zero means granted: from here the same connection carries the HTTP exchange with the check
  // host.
  if (code == 0) {
    sendRequest(host, path);
    return;
  }
  stage_ = stageSOCKSReply;
  fail(socksReplyText(code));
}

// Reads the stage at the moment of failure, so stage_ has to be up to date before a step can fail.
void HTTPProbe::fail(std::string detail) {
  finish(ProbeOutcome::failed(stage_, std::move(detail), elapsedMs()));
}

void HTTPProbe::finish(ProbeOutcome outcome) {
  if (finished_) return;
  // Set first, so states and replies that still arrive during the teardown are ignored and a
  // second outcome is dropped.
  finished_ = true;
  conn_->setStateHandler(nullptr);
  conn_->cancel();
  timeout_.cancel();
  onReady_ = nullptr;
  // Taken out of the member before the call, so the probe keeps nothing the caller captured.
  auto completion = std::move(completion_);
  completion_ = nullptr;
  if (completion) completion(std::move(outcome));
}

}  // namespace velmora
