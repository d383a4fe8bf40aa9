#include "app/transport/AsyncFD.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include "platform/Task.h"
#include "tests/transport/TransportTestSupport.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Has no destructor: the test hands `a` to an AsyncFD, which closes it, and closes `b` itself.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  int a = -1;
  int b = -1;
};

// Tells whether the number is in use, not by whom: a number closed and then reused counts as open.
bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Runs a body made beforehand as a task; cancelling `parent` cancels it.
Task start(const asio::any_io_executor& executor, asio::awaitable<void> body,
           std::shared_ptr<CancelToken> parent = nullptr) {
  // An awaitable can be moved but not copied; holding it by shared_ptr keeps the lambda copyable.
  // The body is moved out, so the lambda can serve one run. It ignores the token it is passed: a
  // body uses the tokens it was given itself.
  auto held = std::make_shared<asio::awaitable<void>>(std::move(body));
  return Task::spawn(executor, [held](std::shared_ptr<CancelToken>) { return std::move(*held); },
                     {.parent = std::move(parent)});
}

// Returns once `strand` has run everything queued on it so far, and what that
// queued in turn: a task on it is then suspended in a wait (or done).
void settle(const asio::any_io_executor& strand) {
  // The outer post runs after everything already queued, the inner one after whatever that work
  // queued. Calling this from the strand itself would deadlock, as the wait would block the
  // handlers it waits for.
  std::promise<void> done;
  asio::post(strand, [&] { asio::post(strand, [&] { done.set_value(); }); });
  done.get_future().wait();
}

// Runs `body` as a task on the descriptor's strand and waits for it.
void runTask(const std::shared_ptr<AsyncFD>& fd, asio::awaitable<void> body,
             std::shared_ptr<CancelToken> token = CancelToken::make()) {
  // Waiting here keeps the caller's locals alive while the body writes to them. A failed ASSERT
  // leaves this helper but not the calling test.
  auto task = start(fd->executor(), std::move(body), token);
  ASSERT_TRUE(task.waitFinished(5s));
}

TEST(AsyncFD, CreateMakesDescriptorNonBlocking) {
  Pair p;
  // The pair is made without SOCK_NONBLOCK, so the flag checked below has to come from create.
  auto fd = AsyncFD::create(p.a, AsyncFD::makeStrand());
  EXPECT_TRUE(::fcntl(p.a, F_GETFL) & O_NONBLOCK);
  fd->close();
  ::close(p.b);
}

TEST(AsyncFD, CloseFromManyThreadsClosesTheNumberOnce) {
  for (int round = 0; round < 20; ++round) {
    Pair p;
    auto fd = AsyncFD::create(p.a, AsyncFD::makeStrand());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { fd->close(); });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(isOpen(p.a));
    // The number is free now; a new descriptor may take it, and no later close
    // of the old object may touch that one.
    const int reused = ::dup(p.b);
    // dup takes the lowest free number, so `reused` is most likely p.a again. A second close of
    // that number, here or in the destructor, would then shut the wrong descriptor and fail the
    // check below.
    fd->close();
    fd.reset();
    EXPECT_TRUE(isOpen(reused));
    ::close(reused);
    ::close(p.b);
  }
}

// A write in a task cancelled beforehand: nothing to write still succeeds at once;
// anything else fails with CancellationError and no byte goes out.
struct CancelledWriteCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::optional<AsyncIOError> error;  // none: it succeeds
};

void PrintTo(const CancelledWriteCase& c, std::ostream* os) {
  *os << c.name;
}

class AsyncFDCancelledWrite : public ::testing::TestWithParam<CancelledWriteCase> {};

TEST_P(AsyncFDCancelledWrite, WritesNothing) {
  Pair p;
  auto fd = AsyncFD::create(p.a, AsyncFD::makeStrand());
  auto token = CancelToken::make();
  token->cancel();
  bool ended = false;
  std::optional<AsyncIOError> error;
  runTask(fd,
          [](std::shared_ptr<AsyncFD> fd, std::shared_ptr<CancelToken> token,
             std::vector<uint8_t> bytes, bool* ended,
             std::optional<AsyncIOError>* error) -> asio::awaitable<void> {
            auto r = co_await fd->writeAll(bytes, *token);
            if (!r) *error = r.error();
            *ended = true;
          }(fd, token, GetParam().bytes, &ended, &error));
  ASSERT_TRUE(ended);
  EXPECT_EQ(error, GetParam().error);
  fd->close();
  // Nothing arrived before the end of stream.
  EXPECT_EQ(testing::readAll(p.b), "");
  ::close(p.b);
}

INSTANTIATE_TEST_SUITE_P(Writes, AsyncFDCancelledWrite,
                         ::testing::Values(CancelledWriteCase{"Nothing", {}, std::nullopt},
                                           CancelledWriteCase{"ThreeBytes",
                                                              {1, 2, 3},
                                                              AsyncIOError(CancellationError{})}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AsyncFD, WriteAllWaitsForRoomAndWritesEverythingInOrder) {
  Pair p;
  const int small = 4096;
  ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto fd = AsyncFD::create(p.a, AsyncFD::makeStrand());
  std::vector<uint8_t> data(3 * 1024 * 1024);
  // i * 13 alone repeats every 256 bytes and would hide a lost or swapped block. The second term
  // shifts the pattern every 4096 bytes: byte 0 is 0, byte 4096 is 1.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 4096);
  std::string received;
  std::atomic<bool> started{false};
  std::thread reader([&] {
    // The writer fills the socket and suspends before anything is drained.
    ASSERT_TRUE(testing::waitUntil([&] { return started.load(); }));
    // `started` is set on the strand just before writeAll, so once the strand has settled the
    // writer has filled the socket and is suspended.
    settle(fd->executor());
    int queued = 0;
    EXPECT_EQ(::ioctl(p.b, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    EXPECT_LT(static_cast<size_t>(queued), data.size()) << "the writer never had to wait";
    // The size limit ends this read: the writer's end stays open until after the join, so no end
    // of stream would come.
    received = testing::readAll(p.b, data.size());
  });
  bool ok = false;
  runTask(fd,
          [](std::shared_ptr<AsyncFD> fd, const std::vector<uint8_t>* data, bool* ok,
             std::atomic<bool>* started) -> asio::awaitable<void> {
            auto token = CancelToken::make();
            started->store(true);
            auto r = co_await fd->writeAll(*data, *token);
            *ok = r.ok();
          }(fd, &data, &ok, &started));
  reader.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(received.size(), data.size());
  // `received` holds plain char, which may be signed; without the cast a byte such as 200 would
  // compare as -56 and differ.
  EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  fd->close();
  ::close(p.b);
}

// Pieces of every size, empty ones among them, through a small socket buffer:
// partial writes end inside pieces and the next write resumes where they ended.
TEST(AsyncFD, GatheredWriteAllSendsEveryPieceInOrder) {
  Pair p;
  const int small = 4096;
  ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto fd = AsyncFD::create(p.a, AsyncFD::makeStrand());
  std::vector<std::vector<uint8_t>> buffers;
  std::string expected;
  // The sizes put an empty piece first, in the middle and, with the one added below, last.
  // Together they make 370009 bytes, far more than the small send buffer is meant to hold at once.
  for (size_t size : {size_t{0}, size_t{8}, size_t{70000}, size_t{0}, size_t{1}, size_t{300000}}) {
    buffers.emplace_back(size);
    for (size_t i = 0; i < size; ++i) buffers.back()[i] = static_cast<uint8_t>(i * 7 + size);
    expected.append(buffers.back().begin(), buffers.back().end());
  }
  buffers.emplace_back();  // an empty piece last
  std::vector<iovec> pieces;
  // The entries point into the storage of `buffers`, which must stay unchanged until the write has
  // finished.
  for (auto& b : buffers) pieces.push_back(iovec{b.data(), b.size()});
  std::string received;
  std::thread reader([&] { received = testing::readAll(p.b, expected.size()); });
  bool ok = false;
  // writeAll gets a span of mutable iovecs, so the result is checked against `expected`, a
  // separate copy, and not against the pieces.
  runTask(fd,
          [](std::shared_ptr<AsyncFD> fd, std::vector<iovec>* pieces,
             bool* ok) -> asio::awaitable<void> {
            auto token = CancelToken::make();
            auto r = co_await fd->writeAll(std::span<iovec>(*pieces), *token);
            *ok = r.ok();
          }(fd, &pieces, &ok));
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
  fd->close();
  ::close(p.b);
}

TEST(AsyncFD, WriteToVanishedPeerFailsWithEpipe) {
  Pair p;
  auto fd = AsyncFD::create(p.a, AsyncFD::makeStrand());
  ::close(p.b);
  std::optional<AsyncIOError> error;
  runTask(
      fd,
      [](std::shared_ptr<AsyncFD> fd, std::optional<AsyncIOError>* error) -> asio::awaitable<void> {
        const uint8_t bytes[] = {1};
        auto token = CancelToken::make();
        auto r = co_await fd->writeAll(bytes, *token);
        if (!r) *error = r.error();
      }(fd, &error));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, AsyncIOError(AsyncFDError::posix(EPIPE)));
  // The text carries the errno number, so on Linux, where EPIPE is 32, it reads "posix(32)".
  EXPECT_EQ(describe(*error), "posix(" + std::to_string(EPIPE) + ")");
  fd->close();
}

TEST(AsyncFD, PumpEndsOnEndOfStreamAndShutsDestinationDown) {
  Pair source;  // test writes source.b -> pump reads source.a
  Pair dest;    // pump writes dest.a -> test reads dest.b
  auto strand = AsyncFD::makeStrand();
  auto src = AsyncFD::create(source.a, strand);
  auto dst = AsyncFD::create(dest.a, strand);
  std::atomic<int64_t> counted{0};
  // The counter is atomic because the callback runs with the pump, off the test thread that reads
  // the total.
  auto task = start(strand,
                    AsyncFD::pump(
                        src, dst, 65536, [&](int64_t n) { counted += n; }, CancelToken::make()),
                    CancelToken::make());
  ASSERT_TRUE(testing::sendAll(source.b, "hello pump", 10));
  ::shutdown(source.b, SHUT_WR);
  ASSERT_TRUE(task.waitFinished(5s));
  EXPECT_EQ(counted.load(), 10);
  // Both directions of the destination are shut: the far end reads the data and
  // then end of stream, and a second pump reading from the destination ends at once.
  EXPECT_EQ(testing::readAll(dest.b), "hello pump");
  Pair sink;
  auto out = AsyncFD::create(sink.a, strand);
  // dest.b is still open and has sent nothing, so this pump can end only because the first one
  // also shut the reading side of `dst`.
  auto second =
      start(strand, AsyncFD::pump(dst, out, 1024, {}, CancelToken::make()), CancelToken::make());
  ASSERT_TRUE(second.waitFinished(5s));
  EXPECT_EQ(testing::readAll(sink.b), "");
  for (auto* f : {&src, &dst, &out}) (*f)->close();
  ::close(source.b);
  ::close(dest.b);
  ::close(sink.b);
}

TEST(AsyncFD, PumpCountsBytesOfAFailedWrite) {
  Pair source;
  Pair dest;
  auto strand = AsyncFD::makeStrand();
  auto src = AsyncFD::create(source.a, strand);
  auto dst = AsyncFD::create(dest.a, strand);
  ::close(dest.b);  // every write to the destination fails
  std::atomic<int64_t> counted{0};
  auto task = start(strand,
                    AsyncFD::pump(
                        src, dst, 65536, [&](int64_t n) { counted += n; }, CancelToken::make()),
                    CancelToken::make());
  // source.b stays open, so the source gives no end of stream and the failed write has to end the
  // pump. The 5 bytes count although none was delivered: the total follows what was read.
  ASSERT_TRUE(testing::sendAll(source.b, "12345", 5));
  ASSERT_TRUE(task.waitFinished(5s));
  EXPECT_EQ(counted.load(), 5);
  src->close();
  dst->close();
  ::close(source.b);
}

// A task suspended in a readiness wait, and its owner ending it: by a close alone, or
// in the owner's order (cancel the task, then close). The task ends with what the row
// says, and only then are the numbers released.
using Waiter = asio::awaitable<void> (*)(std::shared_ptr<AsyncFD> fd,
                                         std::shared_ptr<AsyncFD> other,
                                         std::shared_ptr<CancelToken> token,
                                         std::optional<ReadOutcome>* outcome);

asio::awaitable<void> readOnce(std::shared_ptr<AsyncFD> fd, std::shared_ptr<AsyncFD>,
                               std::shared_ptr<CancelToken> token,
                               std::optional<ReadOutcome>* outcome) {
  uint8_t buf[16];
  *outcome = co_await fd->readSome(buf, *token);
}

// More than the socket buffers hold, so the writer waits for room.
asio::awaitable<void> writeTooMuch(std::shared_ptr<AsyncFD> fd, std::shared_ptr<AsyncFD>,
                                   std::shared_ptr<CancelToken> token,
                                   std::optional<ReadOutcome>* outcome) {
  std::vector<uint8_t> big(8 * 1024 * 1024);
  auto r = co_await fd->writeAll(big, *token);
  if (!r) *outcome = r.error();
}

asio::awaitable<void> pumpToOther(std::shared_ptr<AsyncFD> fd, std::shared_ptr<AsyncFD> other,
                                  std::shared_ptr<CancelToken> token, std::optional<ReadOutcome>*) {
  co_await AsyncFD::pump(fd, other, 65536, {}, token);
}

struct WakeCase {
  const char* name;
  Waiter wait;  // on `fd`; a pump writes to `other`, on the same strand
  bool cancelFirst;
  std::optional<ReadOutcome> outcome;  // none for a pump, which never fails
};

void PrintTo(const WakeCase& c, std::ostream* os) {
  *os << c.name;
}

class AsyncFDWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(AsyncFDWake, TheOwnersStopEndsTheWaitingTask) {
  Pair p;
  Pair q;
  const int small = 4096;
  ::setsockopt(p.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto strand = AsyncFD::makeStrand();
  auto fd = AsyncFD::create(p.a, strand);
  auto other = AsyncFD::create(q.a, strand);
  auto token = CancelToken::make();
  std::optional<ReadOutcome> outcome;
  auto task = start(strand, GetParam().wait(fd, other, token, &outcome), token);
  settle(strand);  // it has reached the readiness wait
  EXPECT_FALSE(task.finished());
  if (GetParam().cancelFirst) token->cancel();
  std::thread([&] {
    fd->close();
    other->close();
  }).join();
  ASSERT_TRUE(task.waitFinished(5s));
  EXPECT_EQ(outcome, GetParam().outcome);
  EXPECT_FALSE(isOpen(p.a));
  EXPECT_FALSE(isOpen(q.a));
  ::close(p.b);
  ::close(q.b);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, AsyncFDWake,
    ::testing::Values(WakeCase{"CloseWakesAReader", readOnce, false, ReadOutcome(EndOfStream{})},
                      WakeCase{"CancelAndCloseWakeAWriter", writeTooMuch, true,
                               ReadOutcome(AsyncIOError(CancellationError{}))},
                      WakeCase{"CancelAndCloseStopAPump", pumpToOther, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora
