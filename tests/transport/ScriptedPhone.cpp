/*
 * Plays the phone's end of a mux channel: serve decodes what arrives into frames, while test
 * threads send, wait and inspect. The state they share is guarded by mutex_, and serve signals its
 * changes through cv_. fd_ is only a borrowed number, -1 without a connection; serve owns the
 * descriptor.
 */
#include "tests/transport/ScriptedPhone.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velmora::testing {

ScriptedPhone::ScriptedPhone() : server_([this](UniqueFd fd) { serve(std::move(fd)); }) {}

ScriptedPhone::ScriptedPhone(UniqueFd listening)
    : server_([this](UniqueFd fd) { serve(std::move(fd)); }, std::move(listening)) {}

ScriptedPhone::~ScriptedPhone() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The shutdown wakes a serve blocked in recv. The lock is released before the members are
    // destroyed, because serve needs it to finish.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
}

void ScriptedPhone::serve(UniqueFd fd) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    fd_ = fd.get();
    closed_ = false;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "";
    if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
    peerHost_ = text;
  }
  cv_.notify_all();
  // TCP keeps no frame boundaries, so an incomplete frame stays here until later reads complete
  // it.
  Bytes buffer;
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t r = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (r <= 0) break;
    buffer.insert(buffer.end(), chunk, chunk + r);
    for (;;) {
      auto decoded = MuxFrame::decode(buffer);
      if (!decoded || !decoded.value()) break;
      std::lock_guard lock(mutex_);
      frames_.push_back(decoded.value()->frame);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(decoded.value()->consumed));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Cleared under the lock while fd is still open, so send and close cannot use a number that has
  // since been reused.
  fd_ = -1;
  cv_.notify_all();
}

bool ScriptedPhone::waitConnected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return fd_ >= 0; });
}

bool ScriptedPhone::send(const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  return fd_ >= 0 && sendAll(fd_, bytes.data(), bytes.size());
}

bool ScriptedPhone::sendFrame(MuxFrameType type, uint32_t streamID, const Bytes& payload) {
  return send(MuxFrame::encode(type, streamID, payload));
}

void ScriptedPhone::close() {
  std::lock_guard lock(mutex_);
  // Only shut down, not closed: serve's recv then returns, and serve releases the descriptor
  // itself.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::vector<MuxFrame> ScriptedPhone::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool ScriptedPhone::waitFrames(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Frames are never removed, so n counts from construction and not from the previous wait.
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
}

std::string ScriptedPhone::peerHost() const {
  std::lock_guard lock(mutex_);
  return peerHost_;
}

bool ScriptedPhone::peerClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace velmora::testing
