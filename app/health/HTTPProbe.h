#pragma once
// HTTPProbe: one timed TCP probe that ends in exactly one ProbeOutcome. It connects
// (IPv4 only), optionally speaks a minimal SOCKS5 client, sends "HEAD path HTTP/1.1"
// and accepts the answer once its first 8 bytes begin with "HTTP/1.".
//
//  - direct probe: to the captive-portal check host, made the ordinary way so that
//    capture carries it; first stage "dns-or-connect".
//  - proxied probe: to 127.0.0.1 at the local SOCKS5 port, which is asked for the
//    check host; first stage "connect-local".
//
// Everything (connection, timeout, completion) runs on the caller's serial queue. The
// pending timeout keeps the probe alive, so callers need not hold it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/health/CaptivePortalHost.h"
#include "app/health/ProbeOutcome.h"
#include "platform/Connection.h"
#include "platform/SerialQueue.h"

namespace velmora {

class HTTPProbe : public std::enable_shared_from_this<HTTPProbe> {
 public:
  using Completion = std::function<void(ProbeOutcome outcome)>;
  using Bytes = std::vector<std::uint8_t>;

  static constexpr const char* stageDNSOrConnect = "dns-or-connect";
  static constexpr const char* stageConnectLocal = "connect-local";
  static constexpr const char* stageSOCKSNego = "socks-nego";
  static constexpr const char* stageSOCKSReply = "socks-reply";
  static constexpr const char* stageHTTPResponse = "http-response";

  // `conn` is not started yet and becomes the probe's; `completion` runs once, on `queue`.
  static std::shared_ptr<HTTPProbe> create(std::shared_ptr<Connection> conn,
                                           std::shared_ptr<SerialQueue> queue, std::string stage,
                                           Completion completion);

  // Starts the connection on the queue; `onReady` runs there on the ready connection
  // (sendRequest for a direct probe, startSOCKS for a proxied one).
  void start(double timeoutSeconds, std::function<void(HTTPProbe& probe)> onReady);
  // Call on the queue.
  void sendRequest(const CaptivePortalHost& host, const std::string& path);
  void startSOCKS(const CaptivePortalHost& host, const std::string& path);

  // A direct probe to `host` (its port, 80 by default) on `queue`.
  static void runDirect(std::shared_ptr<SerialQueue> queue, const CaptivePortalHost& host,
                        const std::string& path, double timeoutSeconds, Completion completion);
  // A proxied probe through 127.0.0.1:socksPort. Port 0 makes no connection: the
  // completion gets FAIL connect-local (bad port) 0ms, on `queue`.
  static void runProxied(std::shared_ptr<SerialQueue> queue, std::uint16_t socksPort,
                         const CaptivePortalHost& host, const std::string& path,
                         double timeoutSeconds, Completion completion);

  // Plain TCP restricted to IPv4.
  static NetworkParameters connectionParameters();
  // The HEAD request's bytes.
  static Bytes requestBytes(const CaptivePortalHost& host, const std::string& path);
  // The SOCKS5 CONNECT for a domain name (its first 255 bytes) and port.
  static Bytes socksConnectRequest(const std::string& host, std::uint16_t port);
  // "0x05 refused: phone could not dial", ..., or "0x%02x" for codes without a text.
  static std::string socksReplyText(std::uint8_t code);

  const std::string& stage() const { return stage_; }

 private:
  HTTPProbe(std::shared_ptr<Connection> conn, std::shared_ptr<SerialQueue> queue, std::string stage,
            Completion completion);

  void handleState(const NetworkState& state);
  void handleTimeout();
  void send(Bytes bytes);
  void receiveExactly(std::size_t n, std::function<void(const Bytes& bytes)> next);
  void checkResponse(const Bytes& bytes);
  void handleMethodReply(const Bytes& bytes, const CaptivePortalHost& host,
                         const std::string& path);
  void handleConnectReply(const Bytes& bytes, const CaptivePortalHost& host,
                          const std::string& path);
  void fail(std::string detail);
  void finish(ProbeOutcome outcome);
  std::int64_t elapsedMs() const;

  const std::shared_ptr<Connection> conn_;
  const std::shared_ptr<SerialQueue> queue_;
  const std::chrono::steady_clock::time_point started_;
  Completion completion_;
  std::function<void(HTTPProbe&)> onReady_;
  std::string stage_;
  bool finished_ = false;
  std::string lastWaiting_;
  TimerHandle timeout_;
};

}  // namespace velmora
