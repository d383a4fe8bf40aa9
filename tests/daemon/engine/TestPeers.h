#pragma once
// The peers of the engine's end-to-end tests: small servers on sockets made in
// the server's network namespace, each served by threads that stop() ends.
#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"
#include "tests/support/Loopback.h"

namespace velmora::engine::testing {

// SHA-256 in hex, fed incrementally.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(const void* data, size_t n);
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256OfFile(const std::string& path);

// The bytes of the test download at `offset`: each 8-byte word holds its own
// index, so loss, duplication and reordering all change the digest.
void fillPattern(uint8_t* out, size_t n, uint64_t offset);

// A listening or datagram socket with a thread per connection.
class PeerServer {
 public:
  using Handler = std::function<void(int fd)>;
  PeerServer() = default;
  ~PeerServer() { stop(); }
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Serves TCP connections on `listener` (already listening) with `handler`.
  void serveTcp(UniqueFd listener, Handler handler);
  // Echoes every datagram on `socket` back to its sender.
  void echoUdp(UniqueFd socket);
  void stop();

 private:
  std::atomic<bool> stopping_{false};
  UniqueFd socket_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

// The HTTP server of the tests: GET /page, GET /big (the pattern, `bigBytes`
// long; the digest of what was sent is kept), PUT /upload (answers the digest
// of the body).
struct HttpPeer {
  uint64_t bigBytes = 0;
  std::mutex mutex;
  std::string sentDigest;
  void handle(int fd);
};

// Reads until the peer closes, then answers "got N <digest>" and closes.
void halfCloseHandler(int fd);
// Echoes until the peer closes.
void echoHandler(int fd);

// Makes sockets in another network namespace: the calling thread enters it for
// as long as the object lives.
class InNamespace {
 public:
  explicit InNamespace(const std::string& netnsPath);
  ~InNamespace();
  bool ok() const { return ok_; }

 private:
  UniqueFd own_;
  bool ok_ = false;
};

UniqueFd tcpListener(const std::string& ip, uint16_t port);
UniqueFd udpSocket(const std::string& ip, uint16_t port);
// A blocking TCP connection with receive and send timeouts of `timeoutSeconds`.
// A failed connect leaves its errno in `error` when given.
UniqueFd dialTcp(const std::string& ip, uint16_t port, int timeoutSeconds = 10,
                 int* error = nullptr);
using testsupport::sendAll;
// Reads until EOF; false on an error (such as a reset).
bool readToEnd(int fd, std::string* out);

}  // namespace velmora::engine::testing
