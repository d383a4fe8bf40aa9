#pragma once
// A TCP server on 127.0.0.1 (port 0) that plays one scripted conversation per accepted
// connection, each on a thread of its own.
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/UniqueFd.h"

namespace velmora::sockstest {

class ScriptedServer {
 public:
  // `script` gets the accepted socket; the connection closes when it returns.
  explicit ScriptedServer(std::function<void(int fd)> script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;
  std::uint16_t port() const { return port_; }
  // Ends every conversation (their sockets are shut down) and waits for them.
  void stop();

  // Helpers for scripts.
  static std::string readUntil(int fd, const std::string& end);
  static std::vector<std::uint8_t> readExactly(int fd, std::size_t n);
  static void writeAll(int fd, const std::vector<std::uint8_t>& bytes);
  static void writeAll(int fd, const std::string& text);
  // Blocks until the peer closes or the server stops.
  static void waitForClose(int fd);

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::function<void(int)> script_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::mutex mutex_;
  bool stopping_ = false;
};

}  // namespace velmora::sockstest
