/*
 * Turns callback-driven networking into calls that a test can make one after another. Handlers
 * capture a shared pointer to an inbox, so a callback that comes after a wait has given up still
 * finds it alive. receiveNow() and sendNow() start one operation and block until its callback has
 * filled the inbox, so they must not run on the queue that delivers that callback. LoopbackServer
 * sets its handlers before it starts the listener, so no early state or connection is lost.
 */
#pragma once
// Helpers for the network tests: a thread-safe inbox that callbacks fill and the
// test waits on with a deadline, and a loopback listener that collects connections.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Connection.h"
#include "platform/Listener.h"
#include "platform/SerialQueue.h"

namespace velmora::nettest {

using namespace std::chrono_literals;

template <class T>
class Inbox {
 public:
  void push(T value) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(value));
    }
    // Notified after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    changed_.notify_all();
  }
  // Waits until pred holds over everything received so far.
  bool waitUntil(const std::function<bool(const std::vector<T>&)>& pred,
                 std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // pred runs with the mutex held, so it must not call the inbox's own methods. On timeout the
    // result is whatever pred says at that moment.
    return changed_.wait_for(lock, limit, [&] { return pred(items_); });
  }
  bool waitForCount(std::size_t n, std::chrono::milliseconds limit = 5s) {
    // More than n items also satisfy this, so a test for an exact number has to compare the
    // contents as well.
    return waitUntil([n](const auto& items) { return items.size() >= n; }, limit);
  }
  // A copy, so the caller can go through it while callbacks keep adding.
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

inline Connection::Bytes bytes(const std::string& text) {
  return Connection::Bytes(text.begin(), text.end());
}
inline std::string text(const Connection::Bytes& b) {
  return std::string(b.begin(), b.end());
}

struct Received {
  std::string content;
  bool isComplete = false;
  std::error_code error;
};

// Records every state a connection or listener reports.
inline std::shared_ptr<Inbox<NetworkState>> recordStates(Connection& c) {
  auto inbox = std::make_shared<Inbox<NetworkState>>();
  // Call this before start(), or early reports may find no handler.
  c.setStateHandler([inbox](const NetworkState& s) { inbox->push(s); });
  return inbox;
}
inline std::shared_ptr<Inbox<NetworkState>> recordStates(Listener& l) {
  auto inbox = std::make_shared<Inbox<NetworkState>>();
  l.setStateHandler([inbox](const NetworkState& s) { inbox->push(s); });
  return inbox;
}

inline bool hasKind(const std::vector<NetworkState>& states, NetworkState::Kind kind) {
  for (const auto& s : states) {
    if (s.kind == kind) return true;
  }
  return false;
}

inline std::vector<NetworkState::Kind> kinds(const std::vector<NetworkState>& states) {
  std::vector<NetworkState::Kind> out;
  for (const auto& s : states) out.push_back(s.kind);
  return out;
}

// One receive, waited for.
inline Received receiveNow(Connection& c, std::size_t minimum, std::size_t maximum) {
  auto inbox = std::make_shared<Inbox<Received>>();
  c.receive(minimum, maximum, [inbox](Connection::Bytes data, bool complete, std::error_code e) {
    inbox->push({text(data), complete, e});
  });
  if (!inbox->waitForCount(1)) {
    ADD_FAILURE() << "receive did not complete";
    // Empty content with isComplete false, so a caller that checks for end of stream fails as
    // well.
    return {};
  }
  return inbox->items().front();
}

inline std::error_code sendNow(Connection& c, const std::string& content, bool final = false) {
  auto inbox = std::make_shared<Inbox<std::error_code>>();
  auto done = [inbox](std::error_code e) { inbox->push(e); };
  if (final) {
    c.sendFinal(bytes(content), done);
  } else {
    c.send(bytes(content), done);
  }
  if (!inbox->waitForCount(1)) {
    ADD_FAILURE() << "send did not complete";
    // A default error_code would read as success, so a timeout gets an error of its own.
    return std::make_error_code(std::errc::timed_out);
  }
  return inbox->items().front();
}

// A listener on 127.0.0.1 (any port unless given) whose connections are started on
// `queue` and collected.
struct LoopbackServer {
  std::shared_ptr<Listener> listener;
  std::shared_ptr<Inbox<NetworkState>> states;
  std::shared_ptr<Inbox<std::shared_ptr<Connection>>> accepted =
      std::make_shared<Inbox<std::shared_ptr<Connection>>>();
  std::uint16_t port = 0;

  static LoopbackServer start(const std::shared_ptr<SerialQueue>& queue,
                              NetworkParameters parameters = NetworkParameters::tcp(),
                              std::uint16_t port = 0) {
    LoopbackServer server;
    // Replaces any endpoint the caller put in the parameters; the port comes from the separate
    // argument.
    parameters.requiredLocalEndpoint = NetworkEndpoint{"127.0.0.1", port};
    auto created = Listener::create(parameters);
    if (!created) {
      ADD_FAILURE() << "listener: " << created.error().message();
      return server;
    }
    server.listener = *created;
    server.states = recordStates(*server.listener);
    // A copy of the pointer, because the handler outlives this local server object, which is
    // returned by value.
    auto accepted = server.accepted;
    server.listener->setNewConnectionHandler([accepted, queue](std::shared_ptr<Connection> c) {
      // Started before it is pushed, so whoever takes it from the inbox gets a connection already
      // running.
      c->start(queue);
      accepted->push(std::move(c));
    });
    server.listener->start(queue);
    // Failure ends the wait as well, so a port that cannot be bound does not cost the full five
    // seconds.
    server.states->waitUntil([](const auto& s) {
      return hasKind(s, NetworkState::Kind::ready) || hasKind(s, NetworkState::Kind::failed);
    });
    server.port = server.listener->port().value_or(0);
    return server;
  }

  std::shared_ptr<Connection> nextConnection(std::size_t index = 0) {
    // Index 0 waits for one connection, index 1 for two. Nothing is removed, so asking again with
    // the same index gives the same connection.
    if (!accepted->waitForCount(index + 1)) return nullptr;
    return accepted->items()[index];
  }
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released): only
// for tests in a network namespace of their own, where nothing else can take it.
inline std::uint16_t unusedPort(const std::shared_ptr<SerialQueue>& queue) {
  auto server = LoopbackServer::start(queue);
  const auto port = server.port;
  server.listener->cancel();
  // Once cancelled is reported the listener is done with the port, and the number can be handed
  // out.
  server.states->waitUntil([](const auto& s) { return hasKind(s, NetworkState::Kind::cancelled); });
  return port;
}

}  // namespace velmora::nettest
