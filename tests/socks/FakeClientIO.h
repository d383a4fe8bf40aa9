#pragma once
// A client byte stream under a Connection for unit tests: the test pushes what the client
// sends, sees what it was sent, and decides when the client "takes" written bytes (write
// completions can be held back, as a client that does not read holds a real socket).
#include <deque>
#include <memory>
#include <mutex>

#include "platform/Connection.h"
#include "platform/ConnectionIO.h"
#include "platform/SerialQueue.h"

namespace velmora::sockstest {

class FakeClientIO : public ConnectionIO {
 public:
  // Shared with the test; the Connection owns the FakeClientIO itself.
  struct Script {
    std::mutex mutex;
    std::shared_ptr<SerialQueue> queue;
    Bytes toRead;
    bool ended = false;
    std::size_t pendingMax = 0;
    ReadHandler pendingRead;
    Bytes written;
    bool holdWrites = false;
    std::deque<WriteHandler> heldWrites;
    bool closed = false;

    // What the client sends (or its end of data).
    void push(const Bytes& bytes);
    void end();
    // Completes every held write; later writes complete at once again.
    void releaseWrites();
    Bytes takeWritten();

   private:
    friend class FakeClientIO;
    void serveLocked();
  };

  explicit FakeClientIO(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // A started connection over a new script.
  static std::shared_ptr<Connection> connection(const std::shared_ptr<Script>& script,
                                                const std::shared_ptr<SerialQueue>& queue);

  bool isDatagram() const override { return false; }
  void open(const std::shared_ptr<SerialQueue>& queue, const NetworkEndpoint&,
            const NetworkParameters&, OpenHandler) override;
  void read(std::size_t maximumLength, ReadHandler handler) override;
  void write(Bytes content, bool final, WriteHandler handler) override;
  void close() override;
  std::optional<NetworkEndpoint> remoteEndpoint() const override {
    return NetworkEndpoint{"127.0.0.1", 40000};
  }
  std::optional<NetworkEndpoint> localEndpoint() const override {
    return NetworkEndpoint{"127.0.0.1", 1082};
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace velmora::sockstest
