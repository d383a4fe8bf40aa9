/*
 * Talks to usbmuxd over its Unix socket in two ways. start() puts a Listen request on the serial
 * queue; once it is accepted, the socket is watched for readability, attach and detach messages go
 * to the callbacks, and the watch is armed again. A failed or lost Listen leads to a timed retry.
 * connect() and listDevices() run on the calling thread instead, on fresh sockets, and share the
 * tag counter, the options and the locked callbacks with the queue's work.
 */
#include "app/transport/USBMux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <asio/posix/stream_descriptor.hpp>

#include "app/transport/UsbmuxProtocol.h"

namespace velmora {

// Holds the accepted Listen socket; a non-null listening_ is what counts as listening.
struct USBMux::Listening {
  explicit Listening(const asio::any_io_executor& ex, int fd) : descriptor(ex) {
    std::error_code ec;
    descriptor.assign(fd, ec);
  }
  asio::posix::stream_descriptor descriptor;
};

namespace {

// Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 µs. Zero tells the
// kernel to wait without limit.
void setTimeouts(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Receives exactly n bytes (or fails on end of stream, error or time limit).
bool receiveExactly(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // MSG_WAITALL can still return short, for example after a signal, so the loop asks for the
    // rest.
    const ssize_t r = ::recv(fd, out + got, n - got, MSG_WAITALL);
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// Tries again only when a signal interrupts before anything is sent. A short write counts as
// failure, since the message would be cut off.
bool sendOnce(int fd, const uint8_t* data, size_t n) {
  ssize_t r;
  do {
    r = ::send(fd, data, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  return r == static_cast<ssize_t>(n);
}

}  // namespace

std::shared_ptr<USBMux> USBMux::shared() {
  static const std::shared_ptr<USBMux> instance = create(Options{});
  return instance;
}

std::shared_ptr<USBMux> USBMux::create(Options options) {
  // The constructor is private and so out of make_shared's reach. A shared_ptr must own the object
  // because start() and stop() use shared_from_this().
  return std::shared_ptr<USBMux>(new USBMux(std::move(options)));
}

USBMux::USBMux(Options options)
    : options_(std::move(options)),
      queue_(
          SerialQueue::create("com.velmora.usbmux", SerialQueue::Kind::dedicated, options_.clock)),
      log_(options_.log) {}

USBMux::~USBMux() {
  retryTimer_.cancel();
}

void USBMux::setOnDeviceAttached(std::function<void(const USBDevice&)> fn) {
  std::lock_guard lock(callbackLock_);
  onDeviceAttached_ = std::move(fn);
}
void USBMux::setOnDeviceDetached(std::function<void(int64_t)> fn) {
  std::lock_guard lock(callbackLock_);
  onDeviceDetached_ = std::move(fn);
}
void USBMux::setOnError(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(callbackLock_);
  onError_ = std::move(fn);
}
void USBMux::setLog(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(callbackLock_);
  log_ = std::move(fn);
}

void USBMux::log(const std::string& line) const {
  // The sink is copied and then called outside the lock, so it may call setLog() itself without
  // deadlock. The event callbacks are handled the same way.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(callbackLock_);
    sink = log_;
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

uint32_t USBMux::takeTag() {
  // Locked because the queue and the threads in connect() or listDevices() may send at the same
  // time. The first tag is 1.
  std::lock_guard lock(tagLock_);
  return ++nextTag_;
}

void USBMux::start() {
  queue_->async([self = shared_from_this()] {
    self->started_ = true;
    self->listen();
  });
}

void USBMux::stop() {
  queue_->async([self = shared_from_this()] {
    self->started_ = false;
    // Makes retry and read handlers that are already on their way see an old generation and
    // return, even if start() follows at once.
    ++self->generation_;
    self->retryTimer_.cancel();
    self->listening_.reset();
    self->lastReportedError_.clear();
  });
}

bool USBMux::isListening() {
  return queue_->sync([this] { return listening_ != nullptr; });
}

void USBMux::reportError(const std::string& text) {
  // Reported once per outage; the retries that follow stay quiet.
  if (text == lastReportedError_) return;
  lastReportedError_ = text;
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard lock(callbackLock_);
    fn = onError_;
  }
  if (fn) fn(text);
}

void USBMux::scheduleRetry() {
  retryTimer_.cancel();
  // The weak pointer keeps a pending retry from prolonging the object's life; the generation ties
  // the retry to the outage that scheduled it.
  std::weak_ptr<USBMux> weak = weak_from_this();
  const uint64_t generation = generation_;
  retryTimer_ = queue_->after(options_.retryDelay, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->generation_ != generation || !self->started_) return;
    self->listen();
  });
}

void USBMux::listen() {
  // A second start() while listening ends here, so there is one Listen socket at a time.
  if (listening_) return;
  UniqueFd fd = openSocket();
  if (!fd) {
    reportError("Cannot connect to usbmuxd");
    scheduleRetry();
    return;
  }
  std::optional<PlistValue> reply;
  if (sendPlist(usbmux::listenRequest(), fd.get())) reply = readPlist(fd.get());
  // A reply without an integer Number compares unequal to 0 and so counts as a failure as well.
  if (!reply || usbmux::resultNumber(*reply) != 0) {
    reportError("usbmuxd Listen command failed");
    scheduleRetry();
    return;
  }
  // Clearing the text lets the next outage be reported even if its message is the same.
  lastReportedError_.clear();
  // release() hands the descriptor over, so the UniqueFd does not close it when this function
  // returns.
  listening_ = std::make_unique<Listening>(queue_->executor(), fd.release());
  armReadSource();
}

void USBMux::armReadSource() {
  std::weak_ptr<USBMux> weak = weak_from_this();
  const uint64_t generation = generation_;
  // This waits for a single readiness event, so handleReadable() has to arm it again after each
  // message.
  listening_->descriptor.async_wait(
      asio::posix::stream_descriptor::wait_read, [weak, generation](const std::error_code& ec) {
        auto self = weak.lock();
        if (!self || ec || self->generation_ != generation || !self->listening_) {
          return;
        }
        self->handleReadable();
      });
}

void USBMux::listenLost() {
  ++generation_;
  listening_.reset();
  scheduleRetry();
}

void USBMux::handleReadable() {
  auto message = readPlist(listening_->descriptor.native_handle());
  // An unusable message drops the socket just as end of stream does: after a partial read or a bad
  // length, the start of the next message is unknown.
  if (!message) {
    listenLost();
    return;
  }
  const usbmux::ListenEvent event = usbmux::decodeListenEvent(*message);
  if (const auto* attached = std::get_if<usbmux::Attached>(&event)) {
    std::function<void(const USBDevice&)> fn;
    {
      std::lock_guard lock(callbackLock_);
      fn = onDeviceAttached_;
    }
    if (fn) fn(attached->device);
  } else if (const auto* detached = std::get_if<usbmux::Detached>(&event)) {
    std::function<void(int64_t)> fn;
    {
      std::lock_guard lock(callbackLock_);
      fn = onDeviceDetached_;
    }
    if (fn) fn(detached->deviceID);
  }
  // A callback may have called stop().
  if (listening_) armReadSource();
}

UniqueFd USBMux::openSocket() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminator, which the copy below includes.
  if (options_.socketPath.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, options_.socketPath.c_str(), options_.socketPath.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  setTimeouts(fd.get(), options_.exchangeTimeout);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return UniqueFd();
  return fd;
}

bool USBMux::sendPlist(const PlistValue& dictionary, int fd) {
  const std::string xml = writeXmlPlist(dictionary);
  const auto header = usbmux::encodeHeader(xml.size(), takeTag());
  if (!sendOnce(fd, header.data(), header.size())) return false;
  return sendOnce(fd, reinterpret_cast<const uint8_t*>(xml.data()), xml.size());
}

std::optional<PlistValue> USBMux::readPlist(int fd) {
  std::array<uint8_t, usbmux::headerBytes> header{};
  if (!receiveExactly(fd, header.data(), header.size())) return std::nullopt;
  const auto size = usbmux::payloadBytes(usbmux::decodeHeader(header));
  if (!size) return std::nullopt;
  std::vector<uint8_t> payload(*size);
  if (!receiveExactly(fd, payload.data(), payload.size())) return std::nullopt;
  return usbmux::decodePayload(payload);
}

std::vector<USBDevice> USBMux::listDevices() {
  UniqueFd fd = openSocket();
  if (!fd) return {};
  if (!sendPlist(usbmux::listDevicesRequest(), fd.get())) return {};
  const auto reply = readPlist(fd.get());
  if (!reply) return {};
  return usbmux::devicesFromList(*reply);
}

UniqueFd USBMux::connect(int64_t deviceID, uint16_t port) {
  const std::string target = std::to_string(deviceID) + ":" + std::to_string(port);
  // A remembered ID may no longer be listed. Given 5 with only 7 listed, 7 is used; with 7 and 9
  // listed the choice is unclear and 5 is tried anyway. An empty list, which a failed listing also
  // yields, ends the call.
  const std::vector<USBDevice> devices = listDevices();
  int64_t id = deviceID;
  bool listed = false;
  for (const USBDevice& d : devices) listed = listed || d.id == deviceID;
  if (!listed) {
    if (devices.empty()) {
      log("[USBMux] Connect " + target + " — no device present");
      return UniqueFd();
    }
    if (devices.size() == 1) {
      id = devices.front().id;
      log("[USBMux] cached DeviceID " + std::to_string(deviceID) + " stale; using live handle " +
          std::to_string(id));
    } else {
      log("[USBMux] cached DeviceID " + std::to_string(deviceID) + " stale; " +
          std::to_string(devices.size()) + " devices present, can't disambiguate — using cached");
    }
  }
  // listDevices() has closed its own socket by now. Connect needs a separate one, because on
  // success this socket itself becomes the stream.
  UniqueFd fd = openSocket();
  if (!fd) return fd;
  const std::string used = std::to_string(id) + ":" + std::to_string(port);
  std::optional<PlistValue> reply;
  if (sendPlist(usbmux::connectRequest(id, port), fd.get())) reply = readPlist(fd.get());
  if (!reply) {
    log("[USBMux] Connect " + used + " — no reply from usbmuxd");
    return UniqueFd();
  }
  const std::optional<int64_t> number = usbmux::resultNumber(*reply);
  if (number == 0) {
    // From here the socket is the phone's TCP stream: no time limit on it.
    setTimeouts(fd.get(), std::chrono::milliseconds(0));
    return fd;
  }
  std::string reason;
  // A reply without an integer Number is logged as code -1.
  switch (number.value_or(-1)) {
    case 2:
      reason = "BadDevice (stale/wrong DeviceID)";
      break;
    case 3:
      reason = "ConnectionRefused (iPhone not listening on " + std::to_string(port) + ")";
      break;
    case 5:
      reason = "BadCommand/Version";
      break;
    default:
      reason = "code " + std::to_string(number.value_or(-1));
  }
  log("[USBMux] Connect " + used + " refused — " + reason);
  return UniqueFd();
}

}  // namespace velmora
