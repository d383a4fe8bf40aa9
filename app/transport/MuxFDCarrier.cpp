#include "app/transport/MuxFDCarrier.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <climits>
#include <deque>
#include <mutex>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora {

// Frames for the writer, in arrival order; unbounded (back-pressure is the
// per-stream flow control). push/finish from any thread, take on the strand.
class MuxFDCarrier::Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  struct Item {
    Bytes data;
    MuxCompletion written;
  };

  explicit Outbound(const asio::any_io_executor& strand)
      : strand_(strand), timer_(strand, std::chrono::steady_clock::time_point::max()) {}

  // False once finished: the caller runs the completion itself.
  bool push(Item item) {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    items_.push_back(std::move(item));
    wakeLocked();
    return true;
  }

  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wakeLocked();
  }

  // Everything queued; false once finished and drained.
  asio::awaitable<bool> take(std::deque<Item>& out) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          out.swap(items_);
          co_return true;
        }
        if (finished_) co_return false;
        waiting_ = true;
      }
      // A push after the check posts its wake-up behind this wait.
      timer_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
  }

 private:
  void wakeLocked() {
    if (!waiting_) return;
    waiting_ = false;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  std::mutex mutex_;
  std::deque<Item> items_;
  bool finished_ = false;
  bool waiting_ = false;
};

namespace {
constexpr size_t maxWriteBatchBytes = 512 * 1024;
constexpr int socketBufferBytes = 0x80000;
}  // namespace

// What the tasks log goes through here: they may still run a moment after the carrier
// is gone, and the owner's log may be gone with it.
class MuxFDCarrier::TaskLog {
 public:
  explicit TaskLog(Log log) : log_(std::move(log)) {}
  void write(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (open_ && log_) log_(line);
  }
  // Returns once no line is being written; none is written afterwards.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  // Recursive: a line may lead its owner to drop the carrier, which closes this.
  std::recursive_mutex mutex_;
  const Log log_;
  bool open_ = true;
};

std::shared_ptr<MuxFDCarrier> MuxFDCarrier::create(UniqueFd connected, MuxChannelType channelType,
                                                   Log log) {
  std::shared_ptr<MuxFDCarrier> carrier(
      new MuxFDCarrier(channelType, std::move(log), "velmora.mux.fdcarrier"));
  carrier->queue()->sync([&] { carrier->carry(std::move(connected)); });
  return carrier;
}

MuxFDCarrier::MuxFDCarrier(MuxChannelType channelType, Log log, const std::string& queueLabel)
    : ChannelConduit(SerialQueue::create(queueLabel, SerialQueue::Kind::dedicated)),
      log_(log),
      taskLog_(std::make_shared<TaskLog>(std::move(log))),
      channelType_(channelType),
      reporter_(queueLabel),
      bursts_(queue_, log_) {}

MuxFDCarrier::~MuxFDCarrier() {
  taskLog_->close();
  // An owner that never cancelled: end the tasks and the socket anyway.
  if (outbound_) outbound_->finish();
  writerTask_.cancel();
  readerTask_.cancel();
  if (fd_) fd_->close();
}

void MuxFDCarrier::setState(State state) {
  state_ = state;
  reporter_.report(state);
}

void MuxFDCarrier::cancel() {
  queue_->async([self = shared_from_this()] { self->teardown(State::cancelled()); });
}

void MuxFDCarrier::carry(UniqueFd connected) {
  // TCP_NODELAY fails harmlessly on a Unix socket.
  const int one = 1;
  ::setsockopt(connected.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(connected.get(), SOL_SOCKET, SO_SNDBUF, &socketBufferBytes,
               sizeof socketBufferBytes);
  ::setsockopt(connected.get(), SOL_SOCKET, SO_RCVBUF, &socketBufferBytes,
               sizeof socketBufferBytes);
  const auto strand = AsyncFD::makeStrand();
  fd_ = AsyncFD::create(connected.release(), strand);
  channel_ = MuxChannel::create(channelType_, MuxChannel::defaultLocalReceiveWindow);
  outbound_ = std::make_shared<Outbound>(strand);

  std::weak_ptr<MuxFDCarrier> weak = weak_from_this();
  const Log log = [taskLog = taskLog_](const std::string& line) { taskLog->write(line); };
  channel_->setSendBytes([weak](Bytes frame, MuxCompletion written) {
    auto self = weak.lock();
    if (!self) {
      if (written) written();
      return;
    }
    self->enqueueOutbound(std::move(frame), std::move(written));
  });
  channel_->setOnChannelError([weak](const MuxFrameDecodeError& error) {
    if (auto self = weak.lock()) self->channelFailed(error);
  });
  channel_->setOnAccept([weak](const std::shared_ptr<MuxStream>& stream) {
    if (auto self = weak.lock()) self->rejectInboundStream(stream);
  });

  writerTask_ = Task::spawn(strand,
                            [weak, log, queue = queue_, outbound = outbound_,
                             fd = fd_](std::shared_ptr<CancelToken> token) {
                              return writerLoop(weak, log, queue, outbound, fd, std::move(token));
                            },
                            {.name = "writer", .log = log});
  inbox_ = std::make_shared<ByteInbox>();
  readerTask_ = Task::spawn(
      strand,
      [weak, log, queue = queue_, fd = fd_, inbox = inbox_](std::shared_ptr<CancelToken> token) {
        return readerLoop(weak, log, queue, fd, inbox, std::move(token));
      },
      {.name = "reader", .log = log});
  setState(State::ready());
}

void MuxFDCarrier::enqueueOutbound(Bytes bytes, MuxCompletion completion) {
  if (!outbound_ || !outbound_->push({std::move(bytes), completion})) {
    if (completion) completion();
  }
}

asio::awaitable<void> MuxFDCarrier::writerLoop(std::weak_ptr<MuxFDCarrier> weak, Log log,
                                               std::shared_ptr<SerialQueue> queue,
                                               std::shared_ptr<Outbound> outbound,
                                               std::shared_ptr<AsyncFD> fd,
                                               std::shared_ptr<CancelToken> token) {
  bool failed = false;
  std::deque<Outbound::Item> items;
  std::vector<iovec> pieces;
  while (co_await outbound->take(items)) {
    while (!items.empty()) {
      // Consecutive frames go out in one gathered write, each from its own buffer;
      // each keeps its own completion.
      size_t count = 0;
      size_t batchBytes = 0;
      pieces.clear();
      while (count < items.size() && count < IOV_MAX &&
             (count == 0 || batchBytes + items[count].data.size() <= maxWriteBatchBytes)) {
        Bytes& frame = items[count].data;
        pieces.push_back(iovec{frame.data(), frame.size()});
        batchBytes += frame.size();
        ++count;
      }
      if (!failed) {
        const auto result = co_await fd->writeAll(std::span<iovec>(pieces), *token);
        if (!result) {
          log("writer ended: " + describe(result.error()));
          queue->async([weak, fd, error = toTransportError(result.error())] {
            if (auto self = weak.lock()) self->teardownRequest(fd, error);
          });
          failed = true;
        }
      }
      for (size_t i = 0; i < count; ++i) {
        if (items.front().written) items.front().written();
        items.pop_front();
      }
    }
  }
}

asio::awaitable<void> MuxFDCarrier::readerLoop(std::weak_ptr<MuxFDCarrier> weak, Log log,
                                               std::shared_ptr<SerialQueue> queue,
                                               std::shared_ptr<AsyncFD> fd,
                                               std::shared_ptr<ByteInbox> inbox,
                                               std::shared_ptr<CancelToken> token) {
  // Each read lands in a chunk of the inbox; the queue feeds the channel whatever
  // has gathered by the time it runs.
  for (;;) {
    ByteInbox::Chunk chunk = inbox->acquire();
    const ReadOutcome got = co_await fd->readSome(chunk.space(), *token);
    if (const size_t* n = std::get_if<size_t>(&got)) {
      chunk.size = *n;
      if (inbox->push(std::move(chunk))) {
        queue->async([weak, inbox] {
          if (auto self = weak.lock()) self->feedInbox(inbox);
        });
      }
      continue;
    }
    if (std::holds_alternative<EndOfStream>(got)) {
      if (token->cancelled()) co_return;  // our own teardown shut the socket
      log("reader EOF — channel closed by peer");
      queue->async([weak, fd] {
        if (auto self = weak.lock()) self->teardownRequest(fd, AsyncFDError::closed());
      });
      co_return;
    }
    const AsyncIOError& error = std::get<AsyncIOError>(got);
    if (!std::holds_alternative<CancellationError>(error)) {
      log("reader ended: " + describe(error));
    }
    queue->async([weak, fd, e = toTransportError(error)] {
      if (auto self = weak.lock()) self->teardownRequest(fd, e);
    });
    co_return;
  }
}

void MuxFDCarrier::feedInbox(const std::shared_ptr<ByteInbox>& inbox) {
  inbox->takeInto(feedBatch_);
  for (const auto& chunk : feedBatch_) {
    // Bytes of a retired connection (or one a feed has just failed) are dropped with it.
    if (inbox != inbox_ || !channel_) break;
    const auto channel = channel_;
    channel->feed(chunk.bytes());
  }
  inbox->recycle(feedBatch_);
}

void MuxFDCarrier::teardownRequest(const std::shared_ptr<AsyncFD>& from, TransportError error) {
  // Only the connection the task was started with; a retired one changes nothing.
  if (!fd_ || fd_ != from) return;
  teardown(State::failed(std::move(error)));
}

void MuxFDCarrier::teardown(State state) {
  if (outbound_) {
    outbound_->finish();
    outbound_.reset();
  }
  writerTask_ = {};
  readerTask_ = {};
  if (fd_) {
    fd_->close();
    fd_.reset();
  }
  inbox_.reset();
  dropChannel();
  bursts_.flush();
  setState(std::move(state));
}

void MuxFDCarrier::channelFailed(const MuxFrameDecodeError& error) {
  log_("channel error: " + error.description());
  teardown(State::failed(error));
}

void MuxFDCarrier::rejectInboundStream(const std::shared_ptr<MuxStream>& stream) {
  bursts_.note("unexpected inbound SYN",
               "unexpected inbound SYN streamID=" + std::to_string(stream->streamID()) +
                   " (Mac side initiates)");
  if (channel_) channel_->reset(stream);
}

}  // namespace velmora
