#pragma once
// ConnectionIO: the carrier under a Connection (a TCP socket, a connected UDP
// socket, a UDP listener's flow, or a test fake). Connection owns it and calls it
// only on the start queue; every handler must run later as a handler of that queue
// (through SerialQueue::async), never inside the call that gave it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/NetworkEndpoint.h"
#include "platform/NetworkParameters.h"

namespace velmora {

class SerialQueue;

class ConnectionIO {
 public:
  using Bytes = std::vector<std::uint8_t>;
  // error empty = connected. retryable: the attempt failed on the far side (refused,
  // no route, name not found) and the Connection waits and dials again; otherwise
  // it fails for good.
  using OpenHandler = std::function<void(std::error_code error, bool retryable)>;
  // Stream: some bytes, or none and no error at the end of the peer's data.
  // Datagram: one whole datagram (possibly empty).
  using ReadHandler = std::function<void(std::error_code error, Bytes content)>;
  using WriteHandler = std::function<void(std::error_code error)>;

  virtual ~ConnectionIO() = default;

  virtual bool isDatagram() const = 0;
  // One connect attempt to `remote`; called again after each retryable failure. A
  // carrier that is connected already (an accepted socket, a listener's flow) must be
  // usable as soon as open() returns.
  virtual void open(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint& remote,
                    const NetworkParameters& parameters, OpenHandler handler) = 0;
  // At most one read is outstanding at a time.
  virtual void read(std::size_t maximumLength, ReadHandler handler) = 0;
  // Queues content behind earlier writes and writes all of it (one datagram when
  // isDatagram()); `final` ends the write side once it is out (streams only).
  virtual void write(Bytes content, bool final, WriteHandler handler) = 0;
  // Aborts an attempt or ends the connection: writes still queued go out as far as the
  // socket takes them without waiting (a reply queued just before a cancel still
  // reaches the peer), then the carrier closes. Handlers of unfinished operations run
  // with operation_canceled. Destroying the carrier closes it without any handler.
  virtual void close() = 0;
  virtual std::optional<NetworkEndpoint> remoteEndpoint() const = 0;
  virtual std::optional<NetworkEndpoint> localEndpoint() const = 0;
};

}  // namespace velmora
