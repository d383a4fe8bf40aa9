/*
 * Accepts loopback connections on one thread and runs the script for each on a thread of its own.
 * A socket stays in open_ while its script runs, so stop() can shut it down and end a blocked
 * read. stop() joins the acceptor before the workers, since only the acceptor adds new ones.
 * mutex_ guards open_, workers_ and stopping_.
 */
#include "tests/socks/ScriptedServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/support/Loopback.h"

namespace velmora::sockstest {

ScriptedServer::ScriptedServer(std::function<void(int fd)> script) : script_(std::move(script)) {
  listener_ = testsupport::listenLoopbackTcp(4096);
  port_ = testsupport::boundPort(listener_.get());
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that gave up early is no reason to stop accepting; other
        // errors end the thread, as does the shutdown in stop().
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      // A connection accepted after stop() went through open_ would miss its shutdown, so it gets
      // no script.
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        script_(fd);
        // Removal and close share one lock, so stop() can't shut down a descriptor number that has
        // already been reused.
        std::lock_guard lock(mutex_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
        ::close(fd);
      });
    }
  });
}

ScriptedServer::~ScriptedServer() {
  stop();
}

void ScriptedServer::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // Shutdown wakes a blocked script but leaves the descriptor to its worker, which closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listener_.get(), SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Moved out so that the joins run without the lock, which each worker needs to finish.
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string ScriptedServer::readUntil(int fd, const std::string& end) {
  std::string text;
  char c;
  // One byte at a time, so nothing after the end mark is consumed. The text may lack the mark if
  // the peer closes or 65536 bytes are reached.
  while (text.size() < 65536 && (text.size() < end.size() || !text.ends_with(end))) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.push_back(c);
  }
  return text;
}

std::vector<std::uint8_t> ScriptedServer::readExactly(int fd, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, bytes.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  // Cuts the result to what arrived, so a short vector tells the script that the peer closed
  // early.
  bytes.resize(got);
  return bytes;
}

void ScriptedServer::writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

void ScriptedServer::writeAll(int fd, const std::string& text) {
  writeAll(fd, std::vector<std::uint8_t>(text.begin(), text.end()));
}

void ScriptedServer::waitForClose(int fd) {
  char buffer[512];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace velmora::sockstest
