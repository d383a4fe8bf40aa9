/*
 * Relays bytes between an accepted client socket and a SOCKS5 connection made for its original
 * destination. start() registers both sockets; from then on events lead to pump(), which runs the
 * handshake until it is done and relay() after that. relay() calls move() for both directions,
 * which copies through the engine's scratch buffer and turns to a pipe after enough traffic. Bytes
 * the receiver has not taken wait in `pending` or in the pipe, and a direction reads nothing new
 * until they are gone. Failures go through end(), so dead_ must be checked after a call that may
 * have moved data.
 */
#include "daemon/engine/TcpSession.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "daemon/engine/Engine.h"
#include "daemon/engine/SocketUtil.h"
#include "daemon/engine/Socks5Wire.h"

namespace velmora::engine {

TcpSession::TcpSession(Engine& engine, UniqueFd client, TcpNat::Slot slot, FlowKey original)
    : Session(engine),
      slot_(slot),
      original_(original),
      handshake_(socks5::cmdConnect, original.dst) {
  client_.owner = this;
  socks_.owner = this;
  client_.fd = std::move(client);
  started_ = lastActivity_ = engine.now();
}

TcpSession::~TcpSession() = default;

// False means end() has already run and retired the session, so the caller has nothing left to
// close.
bool TcpSession::start() {
  setNoDelay(client_.fd.get());
  if (!engine_.loop().add(client_.fd.get(), &client_)) {
    end(true);
    return false;
  }
  auto s = connectNonBlocking(engine_.socksServer());
  if (!s) {
    engine_.log().write(LogLevel::warn, "socks5 connect to " +
                                            formatEndpoint(engine_.socksServer()) +
                                            " failed: " + std::strerror(s.error()));
    end(true);
    return false;
  }
  socks_.fd = std::move(*s);
  setNoDelay(socks_.fd.get());
  if (!engine_.loop().add(socks_.fd.get(), &socks_)) {
    end(true);
    return false;
  }
  return true;
}

void TcpSession::pump() {
  if (dead_) return;
  if (!relaying_) {
    // A client that resets while the proxy is still answering frees both at once.
    if (client_.error) return end(true);
    handshake();
    // Once the handshake is done the same call goes on to relay(), because the client's readiness
    // may have been noted earlier and its first bytes may already be waiting.
    if (dead_ || !relaying_) return;
  }
  relay();
}

void TcpSession::handshake() {
  switch (handshake_.step(socks_.fd.get(), socks_.canWrite, socks_.canRead)) {
    case Socks5Handshake::Progress::waiting:
      return;
    case Socks5Handshake::Progress::failed:
      return end(true);
    case Socks5Handshake::Progress::done:
      relaying_ = true;
      // Idle time counts from here, so a slow handshake does not shorten it.
      lastActivity_ = engine_.now();
  }
}

void TcpSession::relay() {
  // A bounded number of rounds, so that one busy connection cannot starve the
  // rest; what is left is picked up after the next batch of events.
  for (int round = 0; round < 8; ++round) {
    const bool movedUp = move(client_, socks_, up_);
    // move() stands to the left of || so that this direction gets its turn even when the other one
    // has already moved data.
    const bool moved = move(socks_, client_, down_) || movedUp;
    if (dead_) return;
    // `shut` is set only when nothing is held for the receiver, so the pipes need no test of their
    // own. Both sides have been sent an end of stream by now, hence no reset.
    if (up_.shut && down_.shut && up_.pending.empty() && down_.pending.empty()) return end(false);
    if (!moved) return;
  }
  // The last round still moved data, so the sockets may be ready without a new event to say so;
  // the session has to ask for another turn.
  engine_.queue(this);
}

bool TcpSession::movePiped(Side& from, Side& to, Direction& d) {
  constexpr unsigned flags = SPLICE_F_NONBLOCK | SPLICE_F_MOVE;
  bool moved = false;
  if (d.pipe.held) {
    // While the receiver is full nothing is read from the sender either, so at most one pipe's
    // content is held and TCP's own flow control slows the sender.
    if (!to.canWrite) return false;
    const ssize_t n = ::splice(d.pipe.readEnd(), nullptr, to.fd.get(), nullptr, d.pipe.held, flags);
    if (n < 0) {
      if (errno == EAGAIN)
        to.canWrite = false;
      else if (errno != EINTR)
        end(true);
      return false;
    }
    d.pipe.held -= static_cast<size_t>(n);
    lastActivity_ = engine_.now();
    // A partial write is progress: returning true makes relay() try again, and it is the EAGAIN of
    // a later try that clears canWrite.
    if (d.pipe.held) return true;
    moved = true;
  }
  if (!readyToRead(from, to, d, moved)) return moved;
  // The pipe is empty here, so EAGAIN can only mean the socket is.
  const ssize_t n =
      ::splice(from.fd.get(), nullptr, d.pipe.writeEnd(), nullptr, d.pipe.capacity(), flags);
  if (n <= 0) return readGaveNothing(n, from, to, d, moved);
  d.pipe.held = static_cast<size_t>(n);
  lastActivity_ = engine_.now();
  return true;
}

// With nothing held for `to`: passes an end of stream on once (setting `moved`);
// true when `from` may be read now.
bool TcpSession::readyToRead(const Side& from, Side& to, Direction& d, bool& moved) {
  if (!d.eof) return from.canRead;
  if (!d.shut) {
    ::shutdown(to.fd.get(), SHUT_WR);
    d.shut = true;
    moved = true;
  }
  return false;
}

// A read (recv or splice) that returned n <= 0: the socket is drained, the
// session failed, or the sender's end of stream is passed on as a half-close.
bool TcpSession::readGaveNothing(ssize_t n, Side& from, Side& to, Direction& d, bool moved) {
  if (n < 0) {
    if (errno == EAGAIN)
      from.canRead = false;
    else if (errno != EINTR)
      end(true);
    // `moved` may be true from held bytes sent just before this read, and relay() still has to
    // hear of that progress.
    return moved;
  }
  // Both callers come here with nothing held for `to`, so the half-close follows the last byte.
  // The opposite direction keeps running.
  d.eof = true;
  ::shutdown(to.fd.get(), SHUT_WR);
  d.shut = true;
  return true;
}

bool TcpSession::move(Side& from, Side& to, Direction& d) {
  if (dead_) return false;
  // A direction that has a pipe keeps to it until the session ends. `pending` was empty at the
  // switch, so no byte can overtake an earlier one.
  if (d.pipe) return movePiped(from, to, d);
  bool moved = false;
  if (!d.pending.empty()) {
    if (!to.canWrite) return false;
    const ssize_t n = ::send(to.fd.get(), d.pending.data() + d.offset, d.pending.size() - d.offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        to.canWrite = errno != EAGAIN;
        return false;
      }
      end(true);
      return false;
    }
    // If 6000 bytes wait and 4000 go out, offset becomes 4000 and the next send starts there; the
    // vector is cleared only when all of it has gone.
    d.offset += static_cast<size_t>(n);
    lastActivity_ = engine_.now();
    if (d.offset < d.pending.size()) return true;
    d.pending.clear();
    d.offset = 0;
    moved = true;
  }
  if (!readyToRead(from, to, d, moved)) return moved;
  const std::span<uint8_t> buf = engine_.scratch().first(engine_.relayChunkBytes());
  const ssize_t n = ::recv(from.fd.get(), buf.data(), buf.size(), 0);
  if (n <= 0) return readGaveNothing(n, from, to, d, moved);
  lastActivity_ = engine_.now();
  d.moved += static_cast<uint64_t>(n);
  size_t sent = 0;
  if (to.canWrite) {
    const ssize_t w =
        ::send(to.fd.get(), buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      sent = static_cast<size_t>(w);
    } else if (errno == EAGAIN) {
      to.canWrite = false;
    } else if (errno != EINTR) {
      end(true);
      return false;
    }
  }
  // The next move reuses the scratch buffer, so the unsent rest must be copied out of it: of 16000
  // bytes read and 10000 sent, 6000 are kept. After EAGAIN or EINTR, or when `to` was not
  // writable, that is the whole chunk.
  if (sent < static_cast<size_t>(n)) {
    d.pending.assign(buf.data() + sent, buf.data() + n);
    d.offset = 0;
  } else if (d.moved >= spliceAfterBytes) {
    // Reached only when the chunk went out whole, which is what leaves `pending` empty for the
    // switch to movePiped().
    d.pipe = engine_.borrowPipe();
    d.moved = 0;  // when none was free, ask again after as many bytes
  }
  return true;
}

void TcpSession::abort() {
  end(true);
}

void TcpSession::tick(Clock::time_point now) {
  if (dead_) return;
  if (!relaying_) {
    // The limit runs from construction and covers both the TCP connect and the SOCKS5 exchange;
    // partial progress does not extend it.
    if (now - started_ >= connectLimit) {
      engine_.log().write(LogLevel::warn,
                          "socks5 connect to " + formatEndpoint(original_.dst) + " timed out");
      end(true);
    }
  } else if (now - lastActivity_ >= idleLimit) {
    // Traffic in either direction renews lastActivity_, so a long one-way transfer is not taken
    // for idle.
    end(true);
  }
}

void TcpSession::end(bool reset) {
  if (dead_) return;
  if (reset) {
    // The linger option acts at close time, so it has to be set before closeSide() gives the
    // descriptors up.
    resetOnClose(client_.fd.get());
    resetOnClose(socks_.fd.get());
  }
  closeSide(client_);
  closeSide(socks_);
  engine_.releaseNat(slot_);
  // The object outlives this call, so the callers further up, such as relay(), can still read
  // dead_ on their way out.
  engine_.retire(this);
}

}  // namespace velmora::engine
