#pragma once
// A blocking client of the daemon's control socket, for tests: frames out,
// frames in, each read bounded by a deadline.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/contract/ControlFrame.h"
#include "platform/UniqueFd.h"

namespace velmora::testsupport {

// Connects a Unix stream socket to `path`; an invalid descriptor on failure.
inline UniqueFd connectUnix(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return UniqueFd();
  return fd;
}

class ControlTestClient {
 public:
  explicit ControlTestClient(const std::string& path) : fd_(connectUnix(path)) {}
  // The server's end of an accepted connection, for tests that play the daemon.
  explicit ControlTestClient(UniqueFd fd) : fd_(std::move(fd)) {}
  bool connected() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  bool sendRaw(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const nlohmann::json& message) {
    return sendRaw(
        encodeControlFrame(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  }

  // The next message, or none on EOF, error, a bad frame or the deadline.
  std::optional<nlohmann::json> receive(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    uint8_t header[4];
    if (!readExactly(header, 4, timeout)) return std::nullopt;
    const auto length = controlFrameLength(header);
    if (!length) return std::nullopt;
    std::string body(*length, '\0');
    if (!readExactly(reinterpret_cast<uint8_t*>(body.data()), body.size(), timeout))
      return std::nullopt;
    auto json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded()) return std::nullopt;
    return json;
  }

  // True when the peer closed the connection (EOF) within the timeout.
  bool closedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::recv(fd_.get(), &c, 1, 0) <= 0;
  }

  // One request and its reply (the next message).
  std::optional<nlohmann::json> call(const nlohmann::json& request) {
    if (!send(request)) return std::nullopt;
    return receive();
  }
  std::optional<nlohmann::json> status(int id = 1) {
    return call({{"id", id}, {"method", "status"}});
  }
  std::optional<bool> apply(const nlohmann::json& config, int id = 1) {
    const auto reply = call({{"id", id}, {"method", "apply"}, {"config", config}});
    if (!reply || !reply->contains("accepted")) return std::nullopt;
    return (*reply)["accepted"].get<bool>();
  }

  void close() { fd_.reset(); }

 private:
  bool readExactly(uint8_t* out, size_t n, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t at = 0;
    while (at < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      const ssize_t got = ::recv(fd_.get(), out + at, n - at, 0);
      if (got <= 0) return false;
      at += static_cast<size_t>(got);
    }
    return true;
  }

  UniqueFd fd_;
};

}  // namespace velmora::testsupport
