#pragma once
// DNS-over-HTTPS POSTs over one libcurl multi handle that runs on a thread of its
// own: HTTP/2 where the server offers it, connections reused, no proxy from the
// environment, no redirects, https only, a total time limit per request, the
// certificate checked against the endpoint's pinned host name.
// post() may be called from any thread; completions run on the client's thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "daemon/dns/DoHEndpoint.h"

namespace velmora {

class DoHClient {
 public:
  struct Options {
    DoHEndpoint endpoint;
    std::string caBundle;  // PEM file of trusted CAs; empty: the system's
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    long maxConnections = 32;
  };

  // The request did not produce an HTTP response.
  struct TransportError {
    std::string description;
    bool certificateRejected = false;  // the server's certificate did not verify
  };
  // Any HTTP response, with its status and body.
  struct HttpReply {
    long status = 0;
    std::string body;
  };
  using Outcome = std::variant<TransportError, HttpReply>;
  using Completion = std::function<void(Outcome)>;

  // A response body may not exceed the largest DNS message.
  static constexpr size_t maxBodyBytes = 65535;

  explicit DoHClient(Options options);
  // Cancels every request without calling its completion and ends the thread.
  ~DoHClient();
  DoHClient(const DoHClient&) = delete;
  DoHClient& operator=(const DoHClient&) = delete;

  // Sends `body` (a DNS message) as a POST; `done` is called once on the client's thread.
  void post(std::string body, Completion done);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
