/*
 * Relays loopback connections into a mux channel. serve reads the carrier socket and feeds the
 * bytes to the channel on queue_; a SYN makes the accept handler dial the target, answer, and
 * start a thread that reads the target. That thread hands its chunks back to queue_, so work on
 * the channel stays on the queue while blocking reads stay off it.
 */
#include "bench/transport/PhoneRelay.h"

#include <sys/socket.h>

#include <condition_variable>

#include "app/mux/MuxFrame.h"

namespace velmora::bench {

PhoneRelay::PhoneRelay() : server_([this](UniqueFd fd) { serve(std::move(fd)); }) {}

PhoneRelay::~PhoneRelay() {
  std::lock_guard lock(mutex_);
  for (auto& t : sources_) t.join();
}

void PhoneRelay::serve(UniqueFd fd) {
  const int sock = fd.get();
  auto channel = MuxChannel::create(MuxChannelType::tcp, MuxChannel::defaultLocalReceiveWindow);
  auto writeLock = std::make_shared<std::mutex>();
  queue_->sync([&] {
    channel->setSendBytes([sock, writeLock](Bytes frame, MuxCompletion done) {
      std::lock_guard lock(*writeLock);
      testing::sendAll(sock, frame.data(), frame.size());
      if (done) done();
    });
    channel->setOnAccept([this, channel, sock, writeLock](const std::shared_ptr<MuxStream>& s) {
      UniqueFd dest = testing::connectTcp(s->destination().port());
      Bytes ack{0};
      appendBE32(ack, MuxChannel::defaultLocalReceiveWindow);
      {
        std::lock_guard lock(*writeLock);
        const Bytes frame = MuxFrame::encode(MuxFrameType::synAck, s->streamID(), ack);
        testing::sendAll(sock, frame.data(), frame.size());
      }
      std::lock_guard lock(mutex_);
      sources_.emplace_back([this, channel, s, d = std::move(dest)]() mutable {
        // At most this many chunks wait in the channel at once.
        auto inflight = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
        auto count = std::make_shared<int>(0);
        std::vector<uint8_t> buf(MuxFrame::maxPayloadBytes);
        for (;;) {
          const ssize_t r = ::recv(d.get(), buf.data(), buf.size(), 0);
          if (r <= 0) break;
          {
            std::unique_lock lock(inflight->first);
            // A chunk counts until the channel reports it sent. At 64 the reader stops, so a fast
            // target cannot fill memory while the window is closed.
            inflight->second.wait(lock, [&] { return *count < 64; });
            ++*count;
          }
          // The bytes are copied because buf is overwritten by the next recv, possibly before the
          // queue runs this.
          queue_->async([channel, s, bytes = Bytes(buf.begin(), buf.begin() + r), inflight, count] {
            channel->send(s, bytes, [inflight, count] {
              std::lock_guard lock(inflight->first);
              --*count;
              inflight->second.notify_all();
            });
          });
        }
        // Queued behind the sends above, so the FIN follows the last chunk.
        queue_->async([channel, s] { channel->sendFinWhenDrained(s); });
      });
    });
  });
  std::vector<uint8_t> buf(65536);
  for (;;) {
    const ssize_t r = ::recv(sock, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    queue_->async([channel, bytes = Bytes(buf.begin(), buf.begin() + r)] { channel->feed(bytes); });
  }
  // Waiting here lets feeds already queued finish. The send callback holds only the descriptor's
  // number, so it is removed before fd closes on return.
  queue_->sync([&] {
    channel->closeAllStreams();
    channel->setSendBytes({});
  });
}

}  // namespace velmora::bench
