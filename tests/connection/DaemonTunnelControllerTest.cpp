// The daemon client against a fake daemon on a socket in a temporary folder: the
// test plays the daemon's side of every frame, and the main queue runs on a
// manual clock, so polls and reply limits happen exactly when the test says.
#include "app/connection/daemon/DaemonTunnelController.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "tests/connection/DaemonClientHarness.h"
#include "tests/daemon/control/ControlTestClient.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testsupport::ControlTestClient;

// The daemon's listening socket.
class FakeDaemon {
 public:
  // The socket listens as soon as the constructor returns, with a backlog of 8, so a client can
  // connect before the test gets round to accept().
  explicit FakeDaemon(const std::string& path)
      : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.get(), 8) != 0) {
      ADD_FAILURE() << "fake daemon cannot listen: " << std::strerror(errno);
    }
  }
  // Removing the file does two jobs: the next connect finds no such file, and another FakeDaemon
  // can bind the same path, which bind() refuses while a socket file is still there. The
  // descriptor itself closes afterwards, with the member.
  ~FakeDaemon() { ::unlink(path_.c_str()); }
  // The next connection the client makes.
  ControlTestClient accept() {
    // The five seconds are real time, not the manual clock's. A client that never connects
    // therefore fails the test instead of hanging it, and the caller gets an object around an
    // empty descriptor.
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) {
      ADD_FAILURE() << "the client did not connect";
      return ControlTestClient(UniqueFd());
    }
    return ControlTestClient(UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

// What the controller publishes, read on the main queue.
struct Published {
  // The order of the fields is part of the contract: the tests and published() fill this struct by
  // position.
  bool isUp = false;
  std::string utun;
  bool fullCapture = false;
  bool dns = false;
  std::optional<std::string> lastError;
  std::optional<std::chrono::steady_clock::time_point> lastStatusAt;
  // Compares every field, lastStatusAt included, so an expected value needs its time set before it
  // is compared.
  friend bool operator==(const Published&, const Published&) = default;
};

// GoogleTest prints this when a comparison fails. The time appears only as present or absent, so
// two values that differ in nothing but the time print alike.
std::ostream& operator<<(std::ostream& out, const Published& p) {
  return out << "{up " << p.isUp << ", utun '" << p.utun << "', fullCapture " << p.fullCapture
             << ", dns " << p.dns << ", lastError '" << p.lastError.value_or("<none>")
             << "', stamped " << p.lastStatusAt.has_value() << "}";
}

// Fixture for a client whose timers run on a manual clock while its socket traffic runs in real
// time. That is why polls are triggered with advance(), but the effect of a reply has to be
// awaited with waitChange() or waitLog(). The members depend on their order: each is built from
// earlier ones, and the client is destroyed before the queue and the clock it uses.
class DaemonClient : public testing::Test {
 protected:
  testsupport::TempDir dir;
  const std::string path = dir.file("control.sock");
  const std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  const std::shared_ptr<SerialQueue> serial =
      SerialQueue::create("test.main", SerialQueue::Kind::dedicated, clock);
  testsupport::DaemonClientHarness client{serial};

  void start(DaemonTunnelController::Options options = {}) {
    // Set on the by-value copy, so a test can pass options without a path and still reach the
    // socket in the temporary folder.
    options.socketPath = path;
    client.start(options);
  }
  void onMain(const std::function<void(DaemonTunnelController&)>& fn) {
    client.onMain([&](DaemonTunnelController& c) { fn(c); });
  }
  // Tests read this count before they send a reply and pass it to waitChange() afterwards. Read
  // after the send, it could already include the change, and the wait would then be for another
  // one.
  int changeCount() { return client.changeCount(); }
  void waitChange(int seen) { client.waitChange(seen); }
  bool waitLog(const std::string& line) { return client.waitLog(line); }
  std::string logText() { return client.logText(); }

  // Moves the clock and runs what became due.
  void advance(std::chrono::nanoseconds by) {
    // Moving the clock queues the work that is due; the empty block goes in behind it, so sync()
    // returns only after that work has run.
    clock->advance(by);
    serial->sync([] {});
  }
  Published published() {
    // All fields are read in a single visit to the main queue, so no reply can be applied halfway
    // through the snapshot.
    return client.onMain([](const DaemonTunnelController& c) {
      return Published{c.isUp(), c.utun(),      c.fullCapture(),
                       c.dns(),  c.lastError(), c.lastStatusAt()};
    });
  }
  size_t waiting() {
    return client.onMain([](const DaemonTunnelController& c) { return c.waitingRequests(); });
  }
  std::chrono::steady_clock::time_point now() { return clock->now(); }

  // Receives the next request, which must be a status request; its id.
  json expectStatusRequest(ControlTestClient& daemon) {
    const auto request = daemon.receive();
    EXPECT_TRUE(request) << "no request came";
    // A function that returns a value cannot use ASSERT, so a missing request is reported above
    // and a null id returned instead of dereferencing an empty optional.
    if (!request) return json();
    EXPECT_EQ((*request)["method"], "status") << *request;
    EXPECT_TRUE((*request)["id"].is_number_integer()) << *request;
    return (*request)["id"];
  }
  // Answers the next status request with `status` and waits until it is applied.
  void answerStatus(ControlTestClient& daemon, const json& status) {
    const auto id = expectStatusRequest(daemon);
    // The count is taken after the request has arrived and before the reply leaves, so the change
    // awaited below is the one this reply causes.
    const int seen = changeCount();
    ASSERT_TRUE(daemon.send({{"id", id}, {"status", status}}));
    waitChange(seen);
  }
};

// The capture request an apply request carries, read as the daemon reads it.
std::optional<DaemonConfig> configOf(const json& request) {
  // A request without a config gives nullopt, which compares unequal to any DaemonConfig, so the
  // comparison in the test fails instead of the lookup.
  const auto config = request.find("config");
  return config == request.end() ? std::nullopt : decodeCaptureRequest(config->dump());
}

// A complete reply from a daemon that is capturing. It also carries phase, socksPort, scopedRoutes
// and pid, which have no field in Published. With the default empty error, the client publishes no
// error at all.
json upStatus(const std::string& utun, const std::string& error = "") {
  return {{"up", true},          {"phase", "up"},     {"error", error},
          {"utun", utun},        {"socksPort", 1082}, {"scopedRoutes", json::array()},
          {"fullCapture", true}, {"dns", true},       {"pid", 4242}};
}

// The rule the table pins down: a status that is an object counts as a reply, so it sets a new
// time and replaces all the fields, even when it is empty. A status of any other kind, or none,
// marks the daemon down and clears the interface, but keeps the last error and the last time.
TEST_F(DaemonClient, ReadsEachStatusReplyAsTheDaemonMeantIt) {
  // The baseline carries an error so that the cases can tell a cleared error from a kept one: an
  // empty object ends with none, an array ends with "earlier failure".
  const json baseline = upStatus("utun9", "earlier failure");
  const Published afterBaseline{true, "utun9", true, true, "earlier failure", {}};
  const struct {
    const char* name;
    std::function<json(const json& id)> reply;
    Published expected;  // lastStatusAt: set = the reply's time, else the baseline's
  } cases[] = {
      {"up with an interface and an empty error",
       [](const json& id) {
         return json{{"id", id}, {"status", upStatus("utun3")}};
       },
       {true, "utun3", true, true, std::nullopt, now()}},
      {"idle with the last failure",
       [](const json& id) {
         return json{{"id", id},
                     {"status",
                      {{"up", false},
                       {"phase", "idle"},
                       {"error", "SOCKS check failed"},
                       {"utun", ""},
                       {"fullCapture", false},
                       {"dns", false}}}};
       },
       {false, "", false, false, "SOCKS check failed", now()}},
      {"text and numbers where Bools and text belong",
       [](const json& id) {
         // Nothing is converted: the text "true" and the number 1 do not count as true, and 7 does
         // not become an interface name. The status is still an object, so its time is taken.
         return json{{"id", id},
                     {"status",
                      {{"up", "true"},
                       {"utun", 7},
                       {"fullCapture", 1},
                       {"dns", nullptr},
                       {"error", false}}}};
       },
       {false, "", false, false, std::nullopt, now()}},
      {"an empty object",
       [](const json& id) {
         return json{{"id", id}, {"status", json::object()}};
       },
       {false, "", false, false, std::nullopt, now()}},
      {"an array",
       [](const json& id) {
         return json{{"id", id}, {"status", json::array({1})}};
       },
       {false, "", false, false, "earlier failure", {}}},
      {"null, the daemon's empty status",
       [](const json& id) {
         return json{{"id", id}, {"status", nullptr}};
       },
       {false, "", false, false, "earlier failure", {}}},
      {"a string",
       [](const json& id) {
         return json{{"id", id}, {"status", "garbage"}};
       },
       {false, "", false, false, "earlier failure", {}}},
      {"no status at all",
       [](const json& id) {
         return json{{"id", id}};
       },
       {false, "", false, false, "earlier failure", {}}},
  };

  FakeDaemon fake(path);
  start();
  auto daemon = fake.accept();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same full state, so nothing an earlier case left behind can make a
    // later one pass.
    answerStatus(daemon, baseline);
    const auto baselineAt = now();
    Published expected = afterBaseline;
    expected.lastStatusAt = baselineAt;
    EXPECT_EQ(published(), expected);

    // One poll a second.
    advance(1s);
    const auto id = expectStatusRequest(daemon);
    const int seen = changeCount();
    ASSERT_TRUE(daemon.send(c.reply(id)));
    waitChange(seen);
    expected = c.expected;
    // The table was built before the clock moved, so a time in it only means "stamped". The value
    // to expect is now(), one second after baselineAt; in the other cases the baseline's time must
    // survive.
    expected.lastStatusAt = c.expected.lastStatusAt ? std::optional(now()) : baselineAt;
    EXPECT_EQ(published(), expected);
    // Triggers the poll that answerStatus() answers with the baseline at the top of the next
    // round.
    advance(1s);
  }
  // None of the malformed replies has changed the install status.
  EXPECT_EQ(client.onMain([](const DaemonTunnelController& c) { return c.installStatus(); }),
            DaemonTunnelController::InstallStatus::enabled);
}

TEST_F(DaemonClient, AReplyThatDoesNotComeMarksTheDaemonDownButKeepsTheConnection) {
  FakeDaemon fake(path);
  DaemonTunnelController::Options options;
  // Longer than the 3s reply limit, so no second poll goes out while the first still waits. The
  // poll leaves at 10s, the daemon is still up at 12.999s and down at 13s, and seven more seconds
  // reach the next poll at 20s.
  options.pollInterval = 10s;
  start(options);
  auto daemon = fake.accept();
  answerStatus(daemon, upStatus("utun2"));

  advance(10s);
  const auto lateId = expectStatusRequest(daemon);
  // One millisecond short of the limit: the request must still be waiting and the old state still
  // published.
  advance(2999ms);
  EXPECT_TRUE(published().isUp);
  EXPECT_EQ(waiting(), 1u);
  advance(1ms);
  EXPECT_FALSE(published().isUp);
  EXPECT_EQ(published().utun, "");
  EXPECT_EQ(waiting(), 0u);
  EXPECT_TRUE(waitLog("[xpc] error: no reply from the daemon in 3s")) << logText();

  // The late reply finds nothing; the next poll goes over the same connection.
  ASSERT_TRUE(daemon.send({{"id", lateId}, {"status", upStatus("stale")}}));
  advance(7s);
  answerStatus(daemon, upStatus("fresh"));
  EXPECT_EQ(published().utun, "fresh");
  // The history is searched, not just the current value: a stale interface could have been
  // published briefly and then replaced by "fresh". Replies arrive in order on one socket, so once
  // "fresh" is applied the late one has been read too.
  const auto seen = client.utunSeen();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "stale"), 0) << "a late reply was applied";
}

TEST_F(DaemonClient, SkipsABodyThatIsNoJsonObject) {
  FakeDaemon fake(path);
  start();
  auto daemon = fake.accept();
  const auto id = expectStatusRequest(daemon);
  const std::string garbage = "{\"id\": 1, \"status\": nope";
  // The frame is built by hand: four length bytes, highest first, then the body. The 24 characters
  // fit in the last byte, so the header is 0, 0, 0, 24. The length is right and only the body is
  // broken, which lets the client find the start of the next frame.
  ASSERT_TRUE(daemon.sendRaw(std::string{0, 0, 0, static_cast<char>(garbage.size())} + garbage));
  // Valid JSON, but an array rather than an object, so it has no id that could match a request.
  ASSERT_TRUE(daemon.sendRaw(encodeControlFrame(json::array({1, 2}).dump())));
  const int seen = changeCount();
  // The original request must have outlived both skipped bodies, or this reply would find nothing
  // waiting and no change would come.
  ASSERT_TRUE(daemon.send({{"id", id}, {"status", upStatus("utun5")}}));
  waitChange(seen);
  EXPECT_EQ(published().utun, "utun5");
}

TEST_F(DaemonClient, AFrameOfBadLengthEndsTheConnectionAndTheNextPollReconnects) {
  // The headers contain zero bytes, so each string is given its length of 4; without it the text
  // would end at the first zero. The length is read highest byte first: 00 01 00 01 is 65537.
  const struct {
    const char* name;
    std::string header;
  } cases[] = {
      {"longer than a frame may be", std::string("\x00\x01\x00\x01", 4)},
      {"the largest length", std::string("\xff\xff\xff\xff", 4)},
      {"empty", std::string("\x00\x00\x00\x00", 4)},
  };
  FakeDaemon fake(path);
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round ended its connection, so each case starts by accepting the one opened by
    // the poll at the end of the round before.
    auto daemon = fake.accept();
    answerStatus(daemon, upStatus("utun1"));
    advance(1s);
    // Leaves a request waiting, so the bad frame arrives where a reply is expected.
    expectStatusRequest(daemon);
    const int seen = changeCount();
    ASSERT_TRUE(daemon.sendRaw(c.header + "{}"));
    // The test keeps its end open, so it must be the client that hangs up.
    EXPECT_TRUE(daemon.closedByPeer());
    waitChange(seen);
    EXPECT_FALSE(published().isUp);
    EXPECT_TRUE(waitLog("[xpc] error: the daemon sent a frame of bad length")) << logText();
    advance(1s);
  }
}

TEST_F(DaemonClient, ADaemonAwayIsLoggedEachSecondAndReachedOnceItListens) {
  start();
  // No socket file exists yet, so the poll made at the start already fails while connecting.
  EXPECT_TRUE(waitLog("[xpc] error: No such file or directory")) << logText();
  EXPECT_FALSE(published().lastStatusAt);

  // Held in an optional so that reset() can take the daemon away in the middle of the test, socket
  // file included.
  auto fake = std::make_optional<FakeDaemon>(path);
  advance(1s);
  auto daemon = fake->accept();
  answerStatus(daemon, upStatus("utun0"));
  EXPECT_EQ(published().lastStatusAt, now());
  EXPECT_TRUE(published().isUp);

  // The daemon goes away between two polls: the next one fails and marks it down.
  daemon.close();
  fake.reset();
  // Counted before the poll, so the missing-file line logged at the start cannot satisfy the wait
  // below. Only the prefix is matched; the test leaves open which error the client meets first.
  const size_t logged = client.logCount();
  advance(1s);
  EXPECT_TRUE(client.waitLogFrom(logged, "[xpc] error: ")) << logText();
  EXPECT_FALSE(published().isUp);
}

TEST_F(DaemonClient, RefusesADaemonThatDoesNotRunAsTheExpectedUser) {
  FakeDaemon fake(path);
  DaemonTunnelController::Options options;
  // The fake daemon runs as the test's own user, so expecting the next uid makes it the wrong one
  // without needing a second account.
  options.daemonUid = ::getuid() + 1;
  start(options);
  auto daemon = fake.accept();
  // The client hangs up before it sends anything.
  EXPECT_TRUE(daemon.closedByPeer());
  EXPECT_TRUE(waitLog("[xpc] error: the control socket is served by uid " +
                      std::to_string(::getuid()) + ", not by uid " +
                      std::to_string(::getuid() + 1)))
      << logText();
}

TEST_F(DaemonClient, AtMostAFewRequestsWaitForADaemonThatDoesNotAnswer) {
  FakeDaemon fake(path);
  DaemonTunnelController::Options options;
  // With an hour to answer, no request times out during the ten seconds of polls, so only the cap
  // limits how many wait.
  options.replyLimit = 1h;
  options.maxWaitingRequests = 4;
  start(options);
  auto daemon = fake.accept();
  std::vector<json> ids;
  // The poll at the start and ten more would make 11 requests; the cap stops them at 4.
  for (int tick = 0; tick < 10; ++tick) advance(1s);
  EXPECT_EQ(waiting(), 4u);
  for (int i = 0; i < 4; ++i) ids.push_back(expectStatusRequest(daemon));

  // The cap covers capture requests as well as polls: this one is turned away with a log line and
  // the number waiting does not move.
  onMain([](DaemonTunnelController& c) { c.apply(true, 1082, {}, true); });
  EXPECT_TRUE(waitLog("[xpc] error: 4 requests already wait for the daemon")) << logText();
  EXPECT_EQ(waiting(), 4u);

  for (const auto& id : ids) {
    // Every answer frees one place, so after the four replies the client can send again.
    const int seen = changeCount();
    ASSERT_TRUE(daemon.send({{"id", id}, {"status", upStatus("utun1")}}));
    waitChange(seen);
  }
  EXPECT_EQ(waiting(), 0u);
  // Requests go out again, with new ids.
  advance(1s);
  const auto next = expectStatusRequest(daemon);
  // Ids keep growing and are not reused, so a late reply to an old request cannot be taken for the
  // answer to a new one.
  EXPECT_GT(next.get<int64_t>(), ids.back().get<int64_t>());
}

TEST_F(DaemonClient, ApplySendsTheCaptureRequestAndOnlyLogsTheAnswer) {
  FakeDaemon fake(path);
  start();
  auto daemon = fake.accept();
  // The status brings an error along, so the test can show which of the two switches clears it.
  answerStatus(daemon, upStatus("utun4", "engine exited"));

  onMain([](DaemonTunnelController& c) { c.apply(false, 1082, {}, false); });
  auto request = daemon.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["method"], "apply");
  EXPECT_EQ(configOf(*request), DaemonConfig::disabled());
  // The request has arrived, so apply() has already run: switching off leaves the shown error
  // alone.
  EXPECT_EQ(published().lastError, "engine exited");
  ASSERT_TRUE(daemon.send({{"id", (*request)["id"]}, {"accepted", true}}));
  EXPECT_TRUE(waitLog("[xpc] apply ok=true")) << logText();

  // Switching on clears the shown error at once, before the daemon answers.
  const Published before = published();
  // Only lastError may differ afterwards. The interface and the capture flags stay as the last
  // status reported them, since they change with a status, not with a request.
  onMain([](DaemonTunnelController& c) { c.apply(true, 1082, {}, true); });
  Published expected = before;
  expected.lastError.reset();
  EXPECT_EQ(published(), expected);
  request = daemon.receive();
  ASSERT_TRUE(request);
  EXPECT_EQ(configOf(*request), (DaemonConfig{true, 1082, {}, true}));
  ASSERT_TRUE(daemon.send({{"id", (*request)["id"]}, {"accepted", false}}));
  EXPECT_TRUE(waitLog("[xpc] apply ok=false")) << logText();
  // A refusal is logged and nothing more: the cleared error does not come back and the daemon is
  // not marked down.
  EXPECT_EQ(published(), expected);
}

TEST_F(DaemonClient, DisableBeforeExitUsesAConnectionOfItsOwnAndWaitsAtMostTwoSeconds) {
  FakeDaemon fake(path);
  start();
  auto persistent = fake.accept();
  answerStatus(persistent, upStatus("utun6"));

  const struct {
    const char* name;
    // Plays the daemon on the second connection, the one opened for the exit; the persistent one
    // stays idle meanwhile.
    std::function<void(ControlTestClient& exit, const json& request)> daemonDoes;
    std::string line;
  } cases[] = {
      {"never answers", [](ControlTestClient&, const json&) {},
       "[xpc] disable-before-exit: no reply in 2s"},
      {"accepts",
       [](ControlTestClient& exit, const json& request) {
         exit.send({{"id", request["id"]}, {"accepted", true}});
       },
       "[xpc] disable-before-exit ok=true"},
      {"answers another id first, then refuses",
       [](ControlTestClient& exit, const json& request) {
         // An acceptance under another id must be passed over. If the client took the first frame
         // it received, the log would say ok=true instead of ok=false.
         exit.send({{"id", request["id"].get<int64_t>() + 100}, {"accepted", true}});
         exit.send({{"id", request["id"]}, {"accepted", false}});
       },
       "[xpc] disable-before-exit ok=false"},
      {"hangs up", [](ControlTestClient& exit, const json&) { exit.close(); },
       "[xpc] disable-before-exit error: the daemon closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Measured on the real clock: nobody moves the manual one during the call, yet the two seconds
    // must still run out.
    const auto started = std::chrono::steady_clock::now();
    // disableBeforeExit() holds the main queue until it has its answer or gives up, so it is
    // called from a second thread while this one plays the daemon.
    std::thread quitting([&] { onMain([](DaemonTunnelController& c) { c.disableBeforeExit(); }); });
    auto exit = fake.accept();
    const auto request = exit.receive();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "apply");
    EXPECT_EQ(configOf(*request), DaemonConfig::disabled());
    c.daemonDoes(exit, *request);
    // Joined before the time is taken and before anything else needs the main queue, which is busy
    // until the call returns.
    quitting.join();
    const auto took = std::chrono::steady_clock::now() - started;
    // The upper bound is loose to allow for a slow machine; the lower bound in the silent case
    // shows that the client really waited its two seconds.
    EXPECT_LT(took, 5s);
    if (c.line.find("no reply") != std::string::npos) {
      EXPECT_GE(took, 2s);
    }
    EXPECT_TRUE(waitLog(c.line)) << logText();
  }
  // The published state was not touched, and the persistent connection still serves.
  EXPECT_TRUE(published().isUp);
  advance(1s);
  answerStatus(persistent, upStatus("utun6"));
}

TEST_F(DaemonClient, DisableBeforeExitWithoutADaemonReturnsAtOnce) {
  start();
  // No helper thread is needed here: with no socket file the connect fails immediately, so there
  // is no reply to wait for.
  onMain([](DaemonTunnelController& c) { c.disableBeforeExit(); });
  EXPECT_TRUE(waitLog("[xpc] disable-before-exit error: No such file or directory")) << logText();
}

// A daemon that comes back (restarted, or its connection lost) has switched capture
// off; the model that still wants capture does not ask again by itself.
class DaemonClientReconnect : public DaemonClient {
 protected:
  // Expects the next request to be the capture request `config` and accepts it.
  void expectApply(ControlTestClient& daemon, const DaemonConfig& config) {
    // Takes whatever comes next, so a poll in between would fail the method check. Do not move the
    // clock between the cause of the capture request and this call.
    const auto request = daemon.receive();
    ASSERT_TRUE(request) << "no capture request came";
    ASSERT_EQ((*request)["method"], "apply") << *request;
    EXPECT_EQ(configOf(*request), config) << *request;
    ASSERT_TRUE(daemon.send({{"id", (*request)["id"]}, {"accepted", true}}));
  }
  // The next polls carry status requests only: nothing else was sent.
  void expectOnlyPolls(ControlTestClient& daemon) {
    // A capture request slipping in would be received in place of a poll and fail the method check
    // in expectStatusRequest().
    for (int poll = 0; poll < 3; ++poll) {
      advance(1s);
      answerStatus(daemon, upStatus("utun0"));
    }
  }
  // The daemon's side of the connection ends while a poll waits for its reply.
  void loseConnection(ControlTestClient& daemon) {
    advance(1s);
    expectStatusRequest(daemon);
    // Counted before the close, so an identical line from an earlier loss does not match. Once the
    // new line is there, the client has noticed the loss, and the next poll can open a new
    // connection.
    const size_t logged = client.logCount();
    daemon.close();
    ASSERT_TRUE(client.waitLogFrom(logged, "[xpc] error: the daemon closed the connection"))
        << logText();
  }
};

const DaemonConfig captureOn{true, 1082, {}, true};

TEST_F(DaemonClientReconnect, ANewConnectionCarriesTheWantedCaptureOnce) {
  const struct {
    // The fake daemon is passed along with the connection because the exit case has to accept a
    // second connection itself.
    const char* name;
    // What the model asks over the first connection, the requests accepted.
    std::function<void(ControlTestClient& daemon, FakeDaemon& fake)> before;
    bool resent;
  } cases[] = {
      {"capture on",
       [this](ControlTestClient& daemon, FakeDaemon&) {
         onMain([](DaemonTunnelController& c) { c.apply(true, 1082, {}, true); });
         expectApply(daemon, captureOn);
       },
       true},
      {"capture on, then off",
       [this](ControlTestClient& daemon, FakeDaemon&) {
         // Both calls run in one block on the main queue, so no poll falls between them and the
         // two requests arrive back to back. The later one decides what is wanted.
         onMain([](DaemonTunnelController& c) {
           c.apply(true, 1082, {}, true);
           c.apply(false, 1082, {}, false);
         });
         expectApply(daemon, captureOn);
         expectApply(daemon, DaemonConfig::disabled());
       },
       false},
      {"capture never asked for", [](ControlTestClient&, FakeDaemon&) {}, false},
      {"capture on, then released before exit",
       [this](ControlTestClient& daemon, FakeDaemon& fake) {
         onMain([](DaemonTunnelController& c) { c.apply(true, 1082, {}, true); });
         expectApply(daemon, captureOn);
         // Releasing capture before exit also withdraws the wish for it. The disabling request
         // travels over its own connection, yet the persistent one must not ask for capture after
         // a reconnect.
         std::thread quitting(
             [this] { onMain([](DaemonTunnelController& c) { c.disableBeforeExit(); }); });
         auto exit = fake.accept();
         expectApply(exit, DaemonConfig::disabled());
         quitting.join();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a client of its own.
    FakeDaemon fake(path);
    start();
    auto first = fake.accept();
    answerStatus(first, upStatus("utun0"));
    c.before(first, fake);
    // An ASSERT inside a helper leaves only that helper; the wrapper makes the test stop here too.
    ASSERT_NO_FATAL_FAILURE(loseConnection(first));

    advance(1s);
    auto second = fake.accept();
    // The poll that opened the connection, then the capture wanted.
    answerStatus(second, upStatus("utun0"));
    if (c.resent) {
      ASSERT_NO_FATAL_FAILURE(expectApply(second, captureOn));
      EXPECT_TRUE(waitLog("[xpc] daemon reached again — sending capture on port 1082 again"))
          << logText();
    }
    // Checks both kinds of case: capture that was sent again is not sent twice, and capture that
    // is not wanted is not sent at all.
    ASSERT_NO_FATAL_FAILURE(expectOnlyPolls(second));

    // And again over the connection after that one.
    ASSERT_NO_FATAL_FAILURE(loseConnection(second));
    advance(1s);
    auto third = fake.accept();
    answerStatus(third, upStatus("utun0"));
    if (c.resent) {
      ASSERT_NO_FATAL_FAILURE(expectApply(third, captureOn));
    }
    ASSERT_NO_FATAL_FAILURE(expectOnlyPolls(third));
    // Ends this case's client while its daemon still exists, so that start() in the next round
    // begins with a fresh one.
    client.drop();
  }
}

TEST_F(DaemonClientReconnect, CaptureAskedForWhileTheDaemonIsAwayReachesItOnceItListens) {
  // Each request fails with a line of its own once the attempt it rode on is over;
  // a request sent while an earlier attempt is under way rides on that one, which
  // could then reach the daemon below. Counting the lines proves no attempt is left.
  const std::string away = "[xpc] error: No such file or directory";
  // The running count of failure lines: 1 for the poll at the start, 2 with the capture request,
  // then 3, 4 and 5 for the three ticks.
  size_t failed = 1;
  start();
  ASSERT_TRUE(client.waitLogCount(away, failed)) << logText();
  // Port 1090 rather than the usual 1082, so the request that arrives at the end can only have its
  // port from this call.
  onMain([](DaemonTunnelController& c) { c.apply(true, 1090, {}, true); });
  ASSERT_TRUE(client.waitLogCount(away, ++failed)) << logText();
  // Attempts that reach no daemon carry nothing.
  for (int tick = 0; tick < 3; ++tick) {
    advance(1s);
    ASSERT_TRUE(client.waitLogCount(away, ++failed)) << logText();
  }
  FakeDaemon fake(path);
  advance(1s);
  auto daemon = fake.accept();
  answerStatus(daemon, upStatus("utun0"));
  // The request failed when it was made, but the wish was kept: it follows the first poll that
  // gets through, and the polls after it show that it is sent once.
  ASSERT_NO_FATAL_FAILURE(expectApply(daemon, DaemonConfig{true, 1090, {}, true}));
  ASSERT_NO_FATAL_FAILURE(expectOnlyPolls(daemon));
}

}  // namespace
}  // namespace velmora
