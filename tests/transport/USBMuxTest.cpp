/*
 * Drives the USBMux client against a test usbmuxd on a Unix socket and checks device events, error
 * reports, retry times and the outcome of connects. Each case prepares the fake, makes a client
 * with makeClient() and calls start() to listen or connect() to reach a port. Retries follow a
 * manual clock that moves in advance(), while the limit on one exchange is measured in real time.
 * Callbacks fill lists guarded by mutex_, and the tests read copies of them.
 */
#include "app/transport/USBMux.h"

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/transport/TransportFixture.h"

namespace velmora {
namespace {

using testing::FakeUsbmuxd;
using testing::LogCapture;

// Leaves plugIn() and the inherited usbmux_ alone: the cases need clients with their own limits,
// and a usbmuxd that starts late, refuses, stays silent or never runs.
class USBMuxTest : public testing::UsbmuxdTest {
 protected:
  void SetUp() override { clock_ = std::make_shared<ManualClock>(); }

  // Callbacks are set before the client is handed out, so nothing reported after start() is
  // missed. They capture the fixture, which therefore has to outlive the client; the tests keep
  // the client in a local variable.
  std::shared_ptr<USBMux> makeClient(std::chrono::milliseconds exchange = 5s) {
    USBMux::Options options;
    options.socketPath = path_;
    options.exchangeTimeout = exchange;
    options.clock = clock_;
    options.log = log_.sink();
    auto mux = USBMux::create(options);
    mux->setOnDeviceAttached([this](const USBDevice& d) {
      std::lock_guard lock(mutex_);
      attached_.push_back(d);
    });
    mux->setOnDeviceDetached([this](int64_t id) {
      std::lock_guard lock(mutex_);
      detached_.push_back(id);
    });
    mux->setOnError([this](const std::string& e) {
      std::lock_guard lock(mutex_);
      errors_.push_back(e);
    });
    return mux;
  }

  void advance(const std::shared_ptr<USBMux>& mux, std::chrono::milliseconds by) {
    clock_->advance(by);
    // Moving the clock makes a due retry run on the client's queue. The empty task returns after
    // the work queued ahead of it, so callers can check the result without polling.
    mux->queue()->sync([] {});
  }

  size_t listenRequests() const {
    size_t n = 0;
    for (const auto& r : fake_.requests()) {
      const PlistValue* type = r.find("MessageType");
      // Adds 1 for a Listen request and 0 for others, such as ListDevices or Connect. The type is
      // checked for presence before it is read.
      n += type && type->string() && *type->string() == "Listen";
    }
    return n;
  }

  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  std::vector<USBDevice> attached() {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  std::vector<int64_t> detached() {
    std::lock_guard lock(mutex_);
    return detached_;
  }

  std::shared_ptr<ManualClock> clock_;
  LogCapture log_;
  // Guards the three lists below. log_ has a lock of its own.
  std::mutex mutex_;
  std::vector<USBDevice> attached_;
  std::vector<int64_t> detached_;
  std::vector<std::string> errors_;
};

TEST_F(USBMuxTest, ListenDeliversAttachedAndDetachedEvents) {
  FakeUsbmuxd::Device present;
  present.id = 3;
  present.serialNumber = "PRESENT";
  // Attached before anyone listens, so this phone must be reported on the strength of being
  // present. The one added later tests a live event.
  fake_.attach(present);
  ASSERT_TRUE(fake_.start());
  auto mux = makeClient();
  mux->start();
  ASSERT_TRUE(waitUntil([&] { return attached().size() == 1; }));
  EXPECT_EQ(attached()[0], (USBDevice{3, "PRESENT", present.productID}));
  FakeUsbmuxd::Device later;
  later.id = 7;
  later.serialNumber = "LATER";
  later.productID = 42;
  fake_.attach(later);
  fake_.detach(7);
  // Waiting for the detach is enough: phone 7's attach was sent before it, so it is already the
  // last entry in attached().
  ASSERT_TRUE(waitUntil([&] { return detached().size() == 1; }));
  EXPECT_EQ(attached().back(), (USBDevice{7, "LATER", 42}));
  EXPECT_EQ(detached(), std::vector<int64_t>{7});
  EXPECT_TRUE(errors().empty());
  // The process's requests are numbered from 1.
  EXPECT_EQ(fake_.requestTags().front(), 1u);
}

TEST_F(USBMuxTest, UnreachableDaemonIsReportedOnceAndTriedEverySecond) {
  auto mux = makeClient();
  mux->start();
  // Lets the first attempt finish, so that its error is in the list.
  mux->queue()->sync([] {});
  EXPECT_EQ(errors(), std::vector<std::string>{"Cannot connect to usbmuxd"});
  // These three retries fail as well but must add no further error.
  for (int i = 0; i < 3; ++i) advance(mux, 1s);
  EXPECT_EQ(errors().size(), 1u);
  EXPECT_FALSE(mux->isListening());
  FakeUsbmuxd::Device phone;
  fake_.attach(phone);
  ASSERT_TRUE(fake_.start());
  // The last failed try was at 3 s on the manual clock, so the next is due at 4 s. At 3.999 s
  // nothing may happen yet, and the last millisecond brings the connection.
  advance(mux, 999ms);
  EXPECT_FALSE(mux->isListening());
  advance(mux, 1ms);
  EXPECT_TRUE(mux->isListening());
  ASSERT_TRUE(waitUntil([&] { return attached().size() == 1; }));
  EXPECT_EQ(errors().size(), 1u);
}

TEST_F(USBMuxTest, RefusedListenIsReportedAndRetried) {
  fake_.setListenResult(1);
  ASSERT_TRUE(fake_.start());
  auto mux = makeClient();
  mux->start();
  // The fake answers Listen with 1, which counts as a refusal. After the result is set back to 0,
  // the retry one second later makes the second Listen request.
  mux->queue()->sync([] {});
  EXPECT_EQ(errors(), std::vector<std::string>{"usbmuxd Listen command failed"});
  fake_.setListenResult(0);
  advance(mux, 1s);
  EXPECT_TRUE(mux->isListening());
  EXPECT_EQ(listenRequests(), 2u);
}

TEST_F(USBMuxTest, LostListenSocketRestartsAfterOneSecond) {
  ASSERT_TRUE(fake_.start());
  auto mux = makeClient();
  mux->start();
  ASSERT_TRUE(waitUntil([&] { return fake_.listenClients() == 1; }));
  // usbmuxd exits (the last phone was unplugged) and comes back.
  fake_.stop();
  // The client learns of the loss in real time, by its socket closing. The clock must stand still
  // until then, or the second would be counted from a later moment.
  ASSERT_TRUE(waitUntil([&] { return !mux->isListening(); }));
  ASSERT_TRUE(fake_.start());
  advance(mux, 999ms);
  // The fake's record spans its restart: one Listen from before the stop, and a second when the
  // full second has passed. Losing the socket is not reported as an error.
  EXPECT_EQ(listenRequests(), 1u);
  advance(mux, 1ms);
  EXPECT_TRUE(mux->isListening());
  EXPECT_EQ(listenRequests(), 2u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(USBMuxTest, StalledListenAnswerIsBoundedByTheExchangeLimit) {
  fake_.setSilent(true);
  ASSERT_TRUE(fake_.start());
  auto mux = makeClient(150ms);
  const auto begin = std::chrono::steady_clock::now();
  mux->start();
  mux->queue()->sync([] {});
  // Nothing moves the manual clock here, so the 150 ms limit must run out by itself. The bound of
  // 3 s leaves room for a slow machine and still catches a client that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(errors(), std::vector<std::string>{"usbmuxd Listen command failed"});
}

// One row of the connect table: which phones are present, which id is asked for, how the fake
// answers, and what must come of it. The lines are the entire log in order, so an unexpected extra
// line fails the case too.
struct ConnectCase {
  const char* name;
  std::vector<int64_t> devices;  // attached ids
  int64_t requested;
  int64_t refusal;  // 0: accept
  std::vector<std::string> lines;
  int64_t sentID;  // DeviceID of the Connect request; -1: none sent
  bool connected;
};

class USBMuxConnect : public USBMuxTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(USBMuxConnect, ChoosesDeviceAndReportsRefusals) {
  const ConnectCase& c = GetParam();
  testing::TcpServer echo(testing::TcpServer::echoer());
  for (int64_t id : c.devices) {
    FakeUsbmuxd::Device d;
    d.id = id;
    d.serialNumber = "S" + std::to_string(id);
    // All phones lead to the same echo server, so sentID is what tells which one was chosen.
    d.ports[1091] = echo.port();
    fake_.attach(d);
  }
  if (c.refusal != 0) fake_.refusePort(1091, c.refusal);
  ASSERT_TRUE(fake_.start());
  auto mux = makeClient();
  UniqueFd fd = mux->connect(c.requested, 1091);
  EXPECT_EQ(static_cast<bool>(fd), c.connected);
  EXPECT_EQ(log_.lines(), c.lines);
  // Stays -1 when no Connect was sent. DeviceID is read from Connect requests alone.
  int64_t sent = -1;
  for (const auto& r : fake_.requests()) {
    if (*r.find("MessageType")->string() == "Connect") sent = *r.find("DeviceID")->integer();
  }
  EXPECT_EQ(sent, c.sentID);
  // A round trip proves that the socket reaches the service and not just the daemon. The shutdown
  // ends the echo loop, which closes its side, so readAll returns.
  if (fd) {
    ASSERT_TRUE(testing::sendAll(fd.get(), "ping", 4));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(testing::readAll(fd.get()), "ping");
  }
}

// In "staleOne" id 7 is gone and 9 is the single phone present, so the client switches: the
// request carries 9, and refusal 3 is logged against 9. In "staleTwo" 8 and 9 are both present, so
// it can't choose and sends 7 as asked; the fake has no such phone and answers BadDevice although
// the row sets no refusal. With no phone at all, no Connect is sent. The last three rows cover how
// other result numbers are worded, with 9 standing for one that has no name.
INSTANTIATE_TEST_SUITE_P(
    Cases, USBMuxConnect,
    ::testing::Values(
        ConnectCase{"live", {7}, 7, 0, {}, 7, true},
        ConnectCase{"none", {}, 7, 0, {"[USBMux] Connect 7:1091 — no device present"}, -1, false},
        ConnectCase{
            "staleOne",
            {9},
            7,
            3,
            {"[USBMux] cached DeviceID 7 stale; using live handle 9",
             "[USBMux] Connect 9:1091 refused — ConnectionRefused (iPhone not listening on 1091)"},
            9,
            false},
        ConnectCase{"staleTwo",
                    {8, 9},
                    7,
                    0,
                    {"[USBMux] cached DeviceID 7 stale; 2 devices present, can't disambiguate — "
                     "using cached",
                     "[USBMux] Connect 7:1091 refused — BadDevice (stale/wrong DeviceID)"},
                    7,
                    false},
        ConnectCase{"badDevice",
                    {7},
                    7,
                    2,
                    {"[USBMux] Connect 7:1091 refused — BadDevice (stale/wrong DeviceID)"},
                    7,
                    false},
        ConnectCase{"badCommand",
                    {7},
                    7,
                    5,
                    {"[USBMux] Connect 7:1091 refused — BadCommand/Version"},
                    7,
                    false},
        ConnectCase{
            "otherCode", {7}, 7, 9, {"[USBMux] Connect 7:1091 refused — code 9"}, 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(USBMuxTest, SilentDaemonGivesNoReplyWithinTheLimit) {
  FakeUsbmuxd::Device d;
  d.id = 7;
  fake_.attach(d);
  ASSERT_TRUE(fake_.start());
  auto mux = makeClient(150ms);
  // Phone 7 is attached, yet the log must say that no device is present: without an answer to the
  // device list the client doesn't get as far as a Connect, so no refusal is logged.
  fake_.setSilent(true);
  const auto begin = std::chrono::steady_clock::now();
  // The device list itself goes unanswered, so no device is present.
  EXPECT_FALSE(mux->connect(7, 1090));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[USBMux] Connect 7:1090 — no device present"});
}

TEST_F(USBMuxTest, MissingDaemonGivesNoDevicesAndNoSocket) {
  // The fake is not started, so nothing listens at path_. Both calls must come back empty-handed
  // rather than wait or throw.
  auto mux = makeClient();
  EXPECT_TRUE(mux->listDevices().empty());
  EXPECT_FALSE(mux->connect(1, 1090));
}

TEST_F(USBMuxTest, RealClientListsAndConnectsThroughTheFake) {
  const auto inetcat = findExecutable({"/usr/bin/inetcat"});
  if (!inetcat) GTEST_SKIP() << "inetcat (libusbmuxd-tools) is not installed";
  testing::TcpServer echo(testing::TcpServer::echoer());
  FakeUsbmuxd::Device d;
  d.id = 11;
  d.serialNumber = "0000REALCLIENT";
  d.ports[1090] = echo.port();
  fake_.attach(d);
  ASSERT_TRUE(fake_.start());
  ProcessOptions options;
  options.deadline = 10s;
  // Points inetcat at the fake's socket instead of the system's usbmuxd. The shell command gets
  // inetcat's path as $0 and the serial number as $1, which spares quoting them inside the script.
  options.extraEnv = {"USBMUXD_SOCKET_ADDRESS=UNIX:" + path_};
  // inetcat quits at the end of its input, so the input stays open a moment
  // after the line for the echo to come back.
  const ProcessResult r =
      runProcess({"/bin/sh", "-c", "(echo 'through the fake'; sleep 1) | \"$0\" -u \"$1\" 1090",
                  *inetcat, d.serialNumber},
                 options);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "through the fake\n") << r.err;
  bool listed = false;
  // inetcat is given a serial number, not a DeviceID, so it has to list the devices to find the
  // phone. This checks that the fake's list was asked for by a client other than USBMux.
  for (const auto& req : fake_.requests()) {
    listed = listed || *req.find("MessageType")->string() == "ListDevices";
  }
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace velmora
