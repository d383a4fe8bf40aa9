/*
 * Runs a small usbmuxd-style server on a Unix socket, with one io thread driving an asio context
 * in coroutines. Each accepted client gets its own request loop, which records a request, then
 * answers it from the shared device and setting tables. A successful Connect takes the socket out
 * of that loop and hands it to two copy coroutines that relay bytes to a TCP socket. Test threads
 * change the tables under a mutex and reach the sessions by posting to the io thread. stop() joins
 * that thread before it frees anything the thread uses.
 */
#include "tests/fakeusbmuxd/FakeUsbmuxd.h"

#include <unistd.h>

#include <future>
#include <list>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "app/transport/UsbmuxProtocol.h"

namespace velmora::testing {

using asio::awaitable;
using asio::use_awaitable;
using UnixSocket = asio::local::stream_protocol::socket;
// Completion token that hands back the error code as the first tuple element instead of throwing,
// so the loops below can end on a closed socket with a plain check.
constexpr auto noThrow = asio::experimental::as_tuple(asio::use_awaitable);

// Held by shared_ptr because the coroutines and posted handlers keep their own reference to it
// while they are pending.
struct FakeUsbmuxd::Impl : std::enable_shared_from_this<Impl> {
  struct Session {
    explicit Session(UnixSocket s) : socket(std::move(s)) {}
    UnixSocket socket;
    // Set once a Listen has been answered with 0; broadcast() passes over sessions where it is
    // false.
    bool listening = false;
  };

  // Guards the fields from here through tunnels, which test threads and the io thread both use. It
  // is held only for short copies and lookups, not across a co_await.
  mutable std::mutex mutex;
  std::map<int64_t, Device> devices;
  std::map<uint16_t, int64_t> refusals;
  int64_t listenResult = 0;
  bool silent = false;
  std::chrono::milliseconds connectDelay{0};
  std::vector<PlistValue> requests;
  // Grows in step with requests, so tags[i] is the header tag of requests[i].
  std::vector<uint32_t> tags;
  size_t tunnels = 0;

  // io thread only
  std::list<std::shared_ptr<Session>> sessions;
  std::unique_ptr<asio::io_context> io;
  std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
  std::thread thread;

  static PlistValue propertiesOf(const Device& d) {
    return PlistValue{PlistDict{
        {"ConnectionType", PlistValue{std::string("USB")}},
        {"DeviceID", PlistValue{d.id}},
        {"LocationID", PlistValue{int64_t{0}}},
        {"ProductID", PlistValue{d.productID}},
        {"SerialNumber", PlistValue{d.serialNumber}},
    }};
  }

  static PlistValue result(int64_t n) {
    return PlistValue{
        PlistDict{{"MessageType", PlistValue{std::string("Result")}}, {"Number", PlistValue{n}}}};
  }

  // Writes the whole message before returning, so two messages sent from the io thread cannot
  // interleave on one socket. A false result means the peer could not be written to.
  static bool send(Session& s, const PlistValue& message, uint32_t tag) {
    const auto bytes = usbmux::encodeMessage(message, tag);
    std::error_code ec;
    asio::write(s.socket, asio::buffer(bytes), ec);
    return !ec;
  }

  // Must run on the io thread, which owns the session list. Events carry tag 0 because they answer
  // no request.
  void broadcast(const PlistValue& message) {
    for (auto& s : sessions) {
      if (s->listening) send(*s, message, 0);
    }
  }

  // Ends on the first accept error. Sessions already accepted carry on, since each is served by
  // its own coroutine.
  awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(noThrow);
      if (ec) co_return;
      auto session = std::make_shared<Session>(std::move(socket));
      sessions.push_back(session);
      asio::co_spawn(*io, serve(session), asio::detached);
    }
  }

  // Reads header then payload until a read or decode fails, a Listen is refused, or a Connect
  // takes the socket over. The shared_ptr parameter keeps the session alive after it leaves the
  // list.
  awaitable<void> serve(std::shared_ptr<Session> session) {
    auto self = shared_from_this();
    for (;;) {
      std::array<uint8_t, usbmux::headerBytes> header{};
      auto [ec, n] = co_await asio::async_read(session->socket, asio::buffer(header), noThrow);
      if (ec) break;
      const auto h = usbmux::decodeHeader(header);
      const auto size = usbmux::payloadBytes(h);
      if (!size) break;
      std::vector<uint8_t> payload(*size);
      auto [ec2, n2] = co_await asio::async_read(session->socket, asio::buffer(payload), noThrow);
      if (ec2) break;
      const auto message = usbmux::decodePayload(payload);
      if (!message) break;
      bool quiet;
      {
        // The request is recorded before any reply is sent, so a client that has its answer will
        // find its request in requests().
        std::lock_guard lock(mutex);
        requests.push_back(*message);
        tags.push_back(h.tag);
        quiet = silent;
      }
      // The connection stays open and further requests are still read and recorded; only the
      // answer is withheld.
      if (quiet) continue;
      const PlistValue* type = message->find("MessageType");
      const std::string kind = type && type->string() ? *type->string() : "";
      if (kind == "Listen") {
        int64_t number;
        std::vector<Device> present;
        {
          // The devices are copied so that the blocking sends below run without the mutex.
          std::lock_guard lock(mutex);
          number = listenResult;
          for (auto& [id, d] : devices) present.push_back(d);
        }
        send(*session, result(number), h.tag);
        if (number != 0) break;
        // There is no co_await between the copy of the devices and this line, so no broadcast can
        // run in between. A device attached at this moment is therefore not missed, though it can
        // be announced twice: once from the copy and once by its broadcast.
        session->listening = true;
        for (const Device& d : present) send(*session, attachedMessage(d), 0);
      } else if (kind == "ListDevices") {
        PlistArray list;
        {
          std::lock_guard lock(mutex);
          for (auto& [id, d] : devices) {
            list.push_back(
                PlistValue{PlistDict{{"DeviceID", PlistValue{d.id}},
                                     {"MessageType", PlistValue{std::string("Attached")}},
                                     {"Properties", propertiesOf(d)}}});
          }
        }
        send(*session, PlistValue{PlistDict{{"DeviceList", PlistValue{std::move(list)}}}}, h.tag);
      } else if (kind == "Connect") {
        // The message lives in this coroutine's frame, which stays suspended until connect() ends,
        // so passing it by reference holds across the delay.
        co_await connect(session, *message, h.tag);
        co_return;  // the socket now belongs to the tunnel, or was closed
      } else {
        send(*session, result(5), h.tag);
      }
    }
    sessions.remove(session);
  }

  static PlistValue attachedMessage(const Device& d) {
    return PlistValue{PlistDict{{"DeviceID", PlistValue{d.id}},
                                {"MessageType", PlistValue{std::string("Attached")}},
                                {"Properties", propertiesOf(d)}}};
  }

  // Answers a Connect and, on success, starts the tunnel. On each early return the session is
  // already off the list, so its socket closes once the last reference goes.
  awaitable<void> connect(std::shared_ptr<Session> session, const PlistValue& message,
                          uint32_t tag) {
    // Done first so that a client that sent Listen earlier gets no events mixed into its tunnel
    // bytes.
    sessions.remove(session);
    const PlistValue* idValue = message.find("DeviceID");
    const PlistValue* portValue = message.find("PortNumber");
    if (!idValue || !idValue->integer() || !portValue || !portValue->integer()) {
      send(*session, result(5), tag);
      co_return;
    }
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mutex);
      // Copied out so the mutex is free during the wait. The device is looked up after the wait,
      // so a detach() meanwhile gives result 2.
      delay = connectDelay;
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(*io, delay);
      co_await timer.async_wait(noThrow);
    }
    // PortNumber travels in network byte order: phone port 80 (0x0050) arrives from a
    // little-endian client as 20480 (0x5000). The refusal and port tables are keyed by the
    // swapped-back value.
    const uint16_t phonePort = usbmux::swapPort(static_cast<uint16_t>(*portValue->integer()));
    std::optional<uint16_t> localPort;
    asio::ip::address_v4 host = asio::ip::address_v4::loopback();
    int64_t number = 0;
    {
      // The order of the checks matters: an unknown device gives 2 even for a refused port, and a
      // refusal wins over a mapping. A port without a mapping, or a host that does not parse as
      // IPv4, gives 3.
      std::lock_guard lock(mutex);
      auto device = devices.find(*idValue->integer());
      if (device == devices.end()) {
        number = 2;
      } else if (auto refused = refusals.find(phonePort); refused != refusals.end()) {
        number = refused->second;
      } else if (auto mapped = device->second.ports.find(phonePort);
                 mapped != device->second.ports.end()) {
        localPort = mapped->second;
        std::error_code bad;
        host = asio::ip::make_address_v4(device->second.host, bad);
        if (bad) number = 3;
      } else {
        number = 3;
      }
    }
    if (number != 0) {
      send(*session, result(number), tag);
      co_return;
    }
    asio::ip::tcp::socket tcp(*io);
    auto [ec] = co_await tcp.async_connect(asio::ip::tcp::endpoint(host, *localPort), noThrow);
    if (ec) {
      send(*session, result(3), tag);
      co_return;
    }
    tcp.set_option(asio::ip::tcp::no_delay(true));
    // The success result must go out before the copying starts, or bytes from the TCP side could
    // reach the client ahead of it.
    if (!send(*session, result(0), tag)) co_return;
    auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(tcp));
    {
      std::lock_guard lock(mutex);
      ++tunnels;
    }
    auto unixSide = std::make_shared<UnixSocket>(std::move(session->socket));
    // Counts the directions that have ended. A plain int is enough because both copies run on the
    // one io thread.
    auto done = std::make_shared<int>(0);
    asio::co_spawn(*io, copy(unixSide, shared, done), asio::detached);
    asio::co_spawn(*io, copy(shared, unixSide, done), asio::detached);
  }

  // One direction of a tunnel; end of stream is passed on as a half-close, and the
  // second direction to end closes both sockets.
  template <class From, class To>
  awaitable<void> copy(std::shared_ptr<From> from, std::shared_ptr<To> to,
                       std::shared_ptr<int> done) {
    auto self = shared_from_this();
    std::vector<uint8_t> buffer(256 * 1024);
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), noThrow);
      if (ec) break;
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), noThrow);
      if (wec) break;
    }
    std::error_code ignored;
    // Only the sending side is shut, so the other direction can still deliver what remains, such
    // as a response that follows the end of a request.
    to->shutdown(To::shutdown_send, ignored);
    if (++*done == 2) {
      from->close(ignored);
      to->close(ignored);
      std::lock_guard lock(mutex);
      --tunnels;
    }
  }
};

FakeUsbmuxd::FakeUsbmuxd(std::string socketPath)
    : socketPath_(std::move(socketPath)), impl_(std::make_shared<Impl>()) {}

FakeUsbmuxd::~FakeUsbmuxd() {
  stop();
}

std::shared_ptr<USBMux> FakeUsbmuxd::makeClient(std::function<void(const std::string&)> log) const {
  USBMux::Options options;
  options.socketPath = socketPath_;
  if (log) options.log = std::move(log);
  return USBMux::create(options);
}

// Calling it while running changes nothing and returns true. The path is unlinked first because
// bind fails when a socket file is already there.
bool FakeUsbmuxd::start() {
  if (impl_->io) return true;
  ::unlink(socketPath_.c_str());
  impl_->io = std::make_unique<asio::io_context>(1);
  std::error_code ec;
  auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(*impl_->io);
  acceptor->open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor->bind(asio::local::stream_protocol::endpoint(socketPath_), ec);
  if (!ec) acceptor->listen(64, ec);
  if (ec) {
    // The acceptor was built on the context, so it has to go first. With io empty again, a later
    // start() can retry.
    acceptor.reset();
    impl_->io.reset();
    return false;
  }
  impl_->acceptor = std::move(acceptor);
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(*impl_->io, impl_->acceptLoop(), asio::detached);
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
  return true;
}

// The order matters: the thread is joined before the session list is touched, and the sessions and
// acceptor are released before the context their sockets belong to. Devices, settings and recorded
// requests survive for the next start().
void FakeUsbmuxd::stop() {
  if (!impl_->io) return;
  impl_->io->stop();
  impl_->thread.join();
  impl_->sessions.clear();
  impl_->acceptor.reset();
  // Destroying the context destroys the suspended coroutines and their sockets.
  impl_->io.reset();
  ::unlink(socketPath_.c_str());
  // Tunnel coroutines destroyed with the context never reach their own decrement, so the count is
  // reset here.
  std::lock_guard lock(impl_->mutex);
  impl_->tunnels = 0;
}

// A device with the same id is replaced. When the server is not running the device is only stored,
// and clients that send Listen after start() are told of it.
void FakeUsbmuxd::attach(const Device& device) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->devices[device.id] = device;
  }
  if (!impl_->io) return;
  asio::post(*impl_->io,
             [impl = impl_, device] { impl->broadcast(Impl::attachedMessage(device)); });
}

// Listeners are told even when the id was not attached. Tunnels already joined to the device stay
// open; only later Connects fail.
void FakeUsbmuxd::detach(int64_t id) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->devices.erase(id);
  }
  if (!impl_->io) return;
  asio::post(*impl_->io, [impl = impl_, id] {
    impl->broadcast(PlistValue{PlistDict{{"DeviceID", PlistValue{id}},
                                         {"MessageType", PlistValue{std::string("Detached")}}}});
  });
}

void FakeUsbmuxd::refusePort(uint16_t phonePort, int64_t number) {
  std::lock_guard lock(impl_->mutex);
  impl_->refusals[phonePort] = number;
}

void FakeUsbmuxd::clearRefusals() {
  std::lock_guard lock(impl_->mutex);
  impl_->refusals.clear();
}

// Applies to later Listen requests; clients already listening are unaffected.
void FakeUsbmuxd::setListenResult(int64_t number) {
  std::lock_guard lock(impl_->mutex);
  impl_->listenResult = number;
}

void FakeUsbmuxd::setConnectDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->connectDelay = delay;
}

void FakeUsbmuxd::setSilent(bool silent) {
  std::lock_guard lock(impl_->mutex);
  impl_->silent = silent;
}

std::vector<PlistValue> FakeUsbmuxd::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<uint32_t> FakeUsbmuxd::requestTags() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tags;
}

// Counts on the io thread, which owns the list, and blocks until that is done. Capturing the local
// promise by reference works because get() waits for it. Calling this from the io thread would
// wait forever.
size_t FakeUsbmuxd::listenClients() const {
  if (!impl_->io) return 0;
  std::promise<size_t> count;
  auto future = count.get_future();
  asio::post(*impl_->io, [impl = impl_, &count] {
    size_t n = 0;
    for (auto& s : impl->sessions) n += s->listening ? 1 : 0;
    count.set_value(n);
  });
  return future.get();
}

size_t FakeUsbmuxd::openTunnels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tunnels;
}

}  // namespace velmora::testing
