#include "daemon/control/ControlServer.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/system/DaemonLog.h"
#include "tests/daemon/LogCapture.h"
#include "tests/daemon/control/ControlTestClient.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testsupport::ControlTestClient;

// Accepts configs whose scoped routes pass, answers status with a fixed one, records
// what it was given and the ends.
class FakeHandler : public ControlHandler {
 public:
  bool applyConfig(ControlClientId client, const DaemonConfig& config) override {
    const std::lock_guard<std::mutex> lock(mutex);
    applied.emplace_back(client, config);
    return config.scopedRoutesValid();
  }
  void status(std::function<void(std::optional<DaemonStatus>)> reply) override {
    // Answered from another thread, as the tunnel queue would.
    std::thread([reply = std::move(reply), give = giveStatus] {
      reply(give ? std::optional(DaemonStatus{.phase = "idle", .pid = 77}) : std::nullopt);
    }).detach();
  }
  void clientGone(ControlClientId client) override {
    const std::lock_guard<std::mutex> lock(mutex);
    gone.push_back(client);
    changed.notify_all();
  }
  bool waitGone(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return gone.size() >= n; });
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<ControlClientId, DaemonConfig>> applied;
  std::vector<ControlClientId> gone;
  // Read without the lock, so a test sets it before its client sends a request.
  bool giveStatus = true;
};

const nlohmann::json captureOn = {{"enabled", true},
                                  {"socksPort", 1082},
                                  {"scopedRoutes", nlohmann::json::array()},
                                  {"dns", true}};

class ControlServerTest : public testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string socketPath = dir.file("run/control.sock");
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::shared_ptr<ControlServer> server;
  testsupport::LogCapture log;

  void SetUp() override {
    ControlServerSettings settings;
    settings.socketPath = socketPath;
    settings.policy.allowedGroup = "velmora-test-no-such-group";
    auto started = ControlServer::start(settings, handler);
    ASSERT_TRUE(started.ok()) << started.error();
    server = started.value();
  }
  void TearDown() override {
    // The server is null when SetUp failed, since TearDown still runs then. A test may have
    // stopped the server already, so stop() has to bear a second call.
    if (server) server->stop();
  }
};

TEST_F(ControlServerTest, SocketAndFolderHaveTheirModes) {
  struct stat st {};
  ASSERT_EQ(lstat(socketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(lstat(dir.file("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ControlServerTest, RepliesEchoTheRequestNumber) {
  ControlTestClient client(socketPath);
  ASSERT_TRUE(client.connected());
  nlohmann::json badRoute = captureOn;
  badRoute["scopedRoutes"] = {"-net"};
  ASSERT_TRUE(client.send({{"id", 7}, {"method", "status"}}));
  ASSERT_TRUE(client.send({{"id", 8}, {"method", "apply"}, {"config", captureOn}}));
  ASSERT_TRUE(client.send({{"id", 9}, {"method", "apply"}, {"config", "not an object"}}));
  ASSERT_TRUE(client.send({{"id", 10}, {"method", "apply"}, {"config", {{"enabled", true}}}}));
  ASSERT_TRUE(client.send({{"id", 11}, {"method", "apply"}, {"config", badRoute}}));
  ASSERT_TRUE(client.send({{"id", 12}, {"method", "apply"}}));
  std::map<int, nlohmann::json> replies;
  for (int i = 0; i < 6; ++i) {
    const auto r = client.receive();
    ASSERT_TRUE(r.has_value());
    replies[(*r)["id"].get<int>()] = *r;
  }
  EXPECT_EQ(replies[7], nlohmann::json({{"id", 7},
                                        {"status",
                                         {{"up", false},
                                          {"phase", "idle"},
                                          {"error", ""},
                                          {"utun", ""},
                                          {"socksPort", 0},
                                          {"scopedRoutes", nlohmann::json::array()},
                                          {"fullCapture", false},
                                          {"dns", false},
                                          {"pid", 77}}}}));
  EXPECT_EQ(replies[8], nlohmann::json({{"id", 8}, {"accepted", true}}));
  EXPECT_EQ(replies[11], nlohmann::json({{"id", 11}, {"accepted", false}}));
  // A config that is no capture request is refused without the handler.
  for (int id : {9, 10, 12}) {
    EXPECT_EQ(replies[id], nlohmann::json({{"id", id}, {"accepted", false}}));
  }
  const std::lock_guard<std::mutex> lock(handler->mutex);
  ASSERT_EQ(handler->applied.size(), 2u);
  EXPECT_EQ(handler->applied[0].second, (DaemonConfig{true, 1082, {}, true}));
  EXPECT_EQ(handler->applied[1].second, (DaemonConfig{true, 1082, {"-net"}, true}));
}

TEST_F(ControlServerTest, NoStatusIsAnsweredWithNull) {
  handler->giveStatus = false;
  ControlTestClient client(socketPath);
  EXPECT_EQ(client.status(3), nlohmann::json({{"id", 3}, {"status", nullptr}}));
}

TEST_F(ControlServerTest, AFrameSplitAtEveryByteStillArrives) {
  ControlTestClient client(socketPath);
  const std::string frame = encodeControlFrame(R"({"id":1,"method":"status"})");
  for (char c : frame) {
    ASSERT_TRUE(client.sendRaw(std::string(1, c)));
    std::this_thread::yield();
  }
  const auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["id"], 1);
}

TEST_F(ControlServerTest, EachConnectionIsItsOwnClient) {
  ControlTestClient a(socketPath), b(socketPath);
  ASSERT_TRUE(a.apply(captureOn).value_or(false));
  ASSERT_TRUE(b.apply(captureOn).value_or(false));
  a.close();
  ASSERT_TRUE(handler->waitGone(1));
  const std::lock_guard<std::mutex> lock(handler->mutex);
  ASSERT_EQ(handler->applied.size(), 2u);
  EXPECT_NE(handler->applied[0].first, handler->applied[1].first);
  EXPECT_EQ(handler->gone, std::vector<ControlClientId>{handler->applied[0].first});
}

struct MalformedCase {
  const char* name;
  // A std::string and not a C string, since the frames contain zero bytes.
  std::string bytes;
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

// Puts the body's length in front as four bytes, highest first: the 8 bytes of {"id":1} get the
// header 00 00 00 08. Unlike encodeControlFrame it takes raw text, so it can also frame bodies
// that are not JSON.
std::string frameOf(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)} +
         body;
}

class ControlServerMalformed : public ControlServerTest,
                               public testing::WithParamInterface<MalformedCase> {};

TEST_P(ControlServerMalformed, ClosesTheConnectionWithoutAnAnswer) {
  ControlTestClient client(socketPath);
  ASSERT_TRUE(client.sendRaw(GetParam().bytes));
  // Also shows that nothing was answered, because closedByPeer returns false if it reads a byte
  // instead of the end of the stream.
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(handler->waitGone(1));
  const std::lock_guard<std::mutex> lock(handler->mutex);
  EXPECT_TRUE(handler->applied.empty());
}

// The zero bytes need explicit lengths, or the strings would end at the first one. The header 00
// 01 00 01 announces 65537 bytes and ff ff ff ff announces 4294967295, yet the bodies never
// arrive, so the server has to refuse on the header alone.
INSTANTIATE_TEST_SUITE_P(
    Frames, ControlServerMalformed,
    testing::Values(MalformedCase{"ZeroLength", std::string(4, '\0')},
                    MalformedCase{"TooLong", std::string("\x00\x01\x00\x01", 4) + "{}"},
                    MalformedCase{"HugeLength", std::string("\xff\xff\xff\xff", 4)},
                    MalformedCase{"NotJson", frameOf("{\"id\":1,")},
                    MalformedCase{"NotAnObject", frameOf("[1,\"status\"]")},
                    MalformedCase{"NoId", frameOf(R"({"method":"status"})")},
                    MalformedCase{"IdNotANumber", frameOf(R"({"id":"1","method":"status"})")},
                    MalformedCase{"NoMethod", frameOf(R"({"id":1})")},
                    MalformedCase{"UnknownMethod", frameOf(R"({"id":1,"method":"shutdown"})")}),
    [](const auto& info) { return std::string(info.param.name); });

// JSON nesting: text nested past the contract's depth is a malformed message, refused
// before anything walks it; at the limit it is an ordinary request.
struct NestingCase {
  const char* name;
  std::string body;
  bool answered;
};

void PrintTo(const NestingCase& c, std::ostream* os) {
  *os << c.name;
}

// `levels` arrays (or objects) inside one another.
std::string nestedValue(size_t levels, bool objects) {
  if (!objects) return std::string(levels, '[') + std::string(levels, ']');
  std::string out;
  for (size_t i = 1; i < levels; ++i) out += R"({"a":)";
  return out + "{}" + std::string(levels - 1, '}');
}

// An apply request whose config carries `value` under an ignored key: the message and
// the config are the first two levels.
std::string applyCarrying(const std::string& value) {
  return R"({"id":1,"method":"apply","config":)"
         R"({"enabled":true,"socksPort":1082,"scopedRoutes":[],"nest":)" +
         value + "}}";
}

// As deep as a frame of the largest length can nest.
std::string deepestFrameBody() {
  const size_t frame = applyCarrying("").size();
  return applyCarrying(nestedValue((maxControlFrameBytes - frame) / 2, false));
}

class ControlServerNesting : public ControlServerTest,
                             public testing::WithParamInterface<NestingCase> {};

TEST_P(ControlServerNesting, RefusesJsonNestedPastTheLimit) {
  ASSERT_LE(GetParam().body.size(), maxControlFrameBytes);
  ControlTestClient client(socketPath);
  ASSERT_TRUE(client.sendRaw(frameOf(GetParam().body)));
  if (GetParam().answered) {
    EXPECT_EQ(client.receive(), nlohmann::json({{"id", 1}, {"accepted", true}}));
    return;
  }
  EXPECT_TRUE(client.closedByPeer());
  EXPECT_TRUE(handler->waitGone(1));
  EXPECT_TRUE(log.has("[xpc] client ", {" sent a malformed message; closing"}))
      << testing::PrintToString(log.lines());
  const std::lock_guard<std::mutex> lock(handler->mutex);
  EXPECT_TRUE(handler->applied.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Depths, ControlServerNesting,
    testing::Values(
        NestingCase{"ArraysAtTheLimit", applyCarrying(nestedValue(maxControlJsonDepth - 2, false)),
                    true},
        NestingCase{"ObjectsAtTheLimit", applyCarrying(nestedValue(maxControlJsonDepth - 2, true)),
                    true},
        NestingCase{"ArraysOnePast", applyCarrying(nestedValue(maxControlJsonDepth - 1, false)),
                    false},
        NestingCase{"ObjectsOnePast", applyCarrying(nestedValue(maxControlJsonDepth - 1, true)),
                    false},
        NestingCase{
            "StatusOnePast",
            R"({"id":1,"method":"status","pad":)" + nestedValue(maxControlJsonDepth, false) + "}",
            false},
        NestingCase{"TenThousandDeep", applyCarrying(nestedValue(10000, false)), false},
        NestingCase{"DeepestAFrameHolds", deepestFrameBody(), false},
        // Brackets in a string are text, also after an escaped quote and an escaped backslash.
        NestingCase{"BracketsInAString",
                    applyCarrying(R"("\"[{)" + std::string(30000, '[') + R"(\\")"), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControlServerTest, TheLargestFrameIsAccepted) {
  ControlTestClient client(socketPath);
  std::string body = R"({"id":1,"method":"status","pad":")";
  // The 2 leaves room for the closing quote and brace. The text so far is 33 bytes, so the padding
  // is the maximum less 35 and the body ends exactly on the limit.
  body += std::string(maxControlFrameBytes - body.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), maxControlFrameBytes);
  ASSERT_TRUE(client.sendRaw(frameOf(body)));
  EXPECT_TRUE(client.receive().has_value());
}

TEST_F(ControlServerTest, StopClosesOpenConnections) {
  ControlTestClient client(socketPath);
  // A finished exchange proves that the server has taken the connection, so stop() below has an
  // open client to close.
  ASSERT_TRUE(client.status().has_value());
  server->stop();
  EXPECT_TRUE(client.closedByPeer());
  struct stat st {};
  // The lookup must fail, as stop() also removes the socket from the file system.
  EXPECT_NE(lstat(socketPath.c_str(), &st), 0);
}

// A peer of another user, connecting from a forked child that drops root.
struct PeerCase {
  const char* name;
  const char* allowedGroup;  // the policy's group
  bool rightExecutable;      // the policy names this test binary
  bool accepted;
  const char* logged;  // what the refusal line says
};

void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << c.name;
}

class ControlServerPeer : public testing::TestWithParam<PeerCase> {};

TEST_P(ControlServerPeer, ChecksGroupAndExecutable) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user; skipped";
  testsupport::TempDir dir;
  // User 65534 must be able to pass through the folder to reach the socket.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  testsupport::LogCapture log;
  char self[4096];
  // readlink adds no terminating zero, so the path is built below from the returned length.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  ControlServerSettings settings;
  settings.socketPath = dir.file("run/control.sock");
  settings.policy.allowedGroup = GetParam().allowedGroup;
  settings.policy.clientExecutable = GetParam().rightExecutable
                                         ? std::string(self, static_cast<size_t>(n))
                                         : "/usr/local/bin/VelmoraConnect";
  // Fork before the server starts threads: a child forked from a threaded
  // process may inherit a lock that some other thread held. It waits for the
  // go byte, then connects as another user that joins the socket's group (root).
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    char byte;
    // If the parent closes the pipe without writing, read returns 0 and the child leaves with 5
    // instead of waiting forever.
    if (read(go[0], &byte, 1) != 1) _exit(5);
    const gid_t groups[] = {0};
    // The user is changed last, because setgroups and setgid need the rights that setuid gives up.
    // Group 0 lets the child open the socket, whose mode is 0660.
    if (setgroups(1, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    ControlTestClient client(settings.socketPath);
    if (!client.connected()) _exit(4);
    const auto reply = client.status();
    // Exit status 0 means answered and 1 means connected but not answered, which is how a refusal
    // looks from outside. _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(reply ? 0 : 1);
  }
  close(go[0]);
  auto handler = std::make_shared<FakeHandler>();
  auto server = ControlServer::start(settings, handler);
  // Releases the child before the assertion leaves the function.
  if (!server.ok()) close(go[1]);
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), GetParam().accepted ? 0 : 1);
  server.value()->stop();
  // The refusal line must be there exactly when the peer was refused, so an accepted peer that is
  // logged as refused fails as well.
  EXPECT_EQ(log.has("[xpc] refused connection from pid=", {" uid=65534: ", GetParam().logged}),
            !GetParam().accepted)
      << testing::PrintToString(log.lines());
}

// Each refused case breaks one condition and meets the other, so the logged reason shows which
// check turned the peer away.
INSTANTIATE_TEST_SUITE_P(
    Peers, ControlServerPeer,
    testing::Values(PeerCase{"NotInTheGroup", "velmora-test-no-such-group", true, false,
                             "not root and not in the allowed group"},
                    PeerCase{"WrongExecutable", "root", false, false,
                             "is not /usr/local/bin/VelmoraConnect"},
                    PeerCase{"MemberRunningTheClient", "root", true, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PolicyCase {
  const char* name;
  PeerCredentials peer;
  // Is nullopt when the group does not exist; then nobody but root gets in, even a peer whose own
  // group is 900.
  std::optional<gid_t> allowedGid;
  bool allowed;
};

void PrintTo(const PolicyCase& c, std::ostream* os) {
  *os << c.name;
}

class PeerPolicyRule : public testing::TestWithParam<PolicyCase> {};

// Calls the rule with made-up credentials, so it needs neither a socket nor root.
TEST_P(PeerPolicyRule, AllowsRootOrMembersRunningTheClient) {
  const auto refusal = refusePeer(GetParam().peer, GetParam().allowedGid, "/opt/v/VelmoraConnect");
  EXPECT_EQ(!refusal.has_value(), GetParam().allowed) << refusal.value_or("");
}

// Membership counts through the primary group (900 in third place) or the supplementary list ({27,
// 900}). Linux appends " (deleted)" to the executable link once the file is unlinked, so a client
// replaced on disk no longer matches, and an empty path matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerPolicyRule,
    testing::Values(
        PolicyCase{"RootAnyExecutable", {1, 0, 0, {}, "/usr/bin/python3"}, std::nullopt, true},
        PolicyCase{"PrimaryGroup", {1, 1000, 900, {}, "/opt/v/VelmoraConnect"}, 900, true},
        PolicyCase{
            "SupplementaryGroup", {1, 1000, 1000, {27, 900}, "/opt/v/VelmoraConnect"}, 900, true},
        PolicyCase{"NotAMember", {1, 1000, 1000, {27}, "/opt/v/VelmoraConnect"}, 900, false},
        PolicyCase{
            "NoSuchGroup", {1, 1000, 900, {900}, "/opt/v/VelmoraConnect"}, std::nullopt, false},
        PolicyCase{"OtherExecutable", {1, 1000, 900, {}, "/usr/bin/python3"}, 900, false},
        PolicyCase{"ReplacedExecutable",
                   {1, 1000, 900, {}, "/opt/v/VelmoraConnect (deleted)"},
                   900,
                   false},
        PolicyCase{"UnknownExecutable", {1, 1000, 900, {}, ""}, 900, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- hostile peers ----

// A child forked before the server starts (a child of a threaded process may inherit a
// lock some other thread held). On the go byte it becomes user 65534, in root's group
// when `inGroup`, and runs `body`, whose result is its exit status.
class ForkedPeer {
 public:
  // The body runs in a copy of the process: it sees variables as they were at the fork, and its
  // own changes stay in the child. If the pipe or the fork fails, pid_ stays at -1 and wait()
  // reports -1.
  ForkedPeer(bool inGroup, std::function<int()> body) {
    int go[2];
    if (pipe(go) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(go[1]);
      char byte;
      if (read(go[0], &byte, 1) != 1) _exit(5);
      const gid_t groups[] = {0};
      if (setgroups(inGroup ? 1 : 0, groups) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
        _exit(3);
      _exit(body());
    }
    close(go[0]);
    go_ = go[1];
  }
  ~ForkedPeer() {
    // Closing comes before waiting. A child that never got its go byte then reads the end of the
    // pipe and exits; the other order would block both sides.
    if (go_ >= 0) close(go_);
    if (pid_ > 0 && !waited_) waitpid(pid_, nullptr, 0);
  }
  // To be called once, after the server has started. Resetting go_ keeps the destructor from
  // closing a descriptor number that may be in use again.
  void go() {
    EXPECT_EQ(write(go_, "g", 1), 1);
    close(go_);
    go_ = -1;
  }
  // The child's exit status, -1 when it did not exit normally.
  int wait() {
    int status = 0;
    // Set even when waitpid fails, so the destructor does not wait a second time.
    waited_ = true;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_ || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool waited_ = false;
};

// Empty when the link cannot be read.
std::string selfExecutable() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
}

class ControlServerHostile : public testing::Test {
 protected:
  // Only fills in the settings. A test forks its ForkedPeer and adjusts the settings before it
  // calls start(), which keeps the fork ahead of the server's threads.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user; skipped";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    settings.socketPath = dir.file("run/control.sock");
    settings.policy.allowedGroup = "root";
    settings.policy.clientExecutable = selfExecutable();
  }
  void start() {
    auto started = ControlServer::start(settings, handler);
    // A failed assertion returns from this helper only, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test.
    ASSERT_TRUE(started.ok()) << started.error();
    server = started.value();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // The connections refused, counted from the first line of each burst and the count lines.
  static uint64_t countOf(const std::vector<std::string>& lines, const std::string& what) {
    uint64_t n = 0;
    for (const auto& line : lines) {
      if (line.find(what) == std::string::npos) continue;
      const std::string repeated = " — repeated ";
      const auto at = line.find(repeated);
      // A plain line counts as 1 and a count line as its number: one plain line followed by
      // "repeated 5" makes 6.
      n += at == std::string::npos ? 1 : std::stoull(line.substr(at + repeated.size()));
    }
    return n;
  }
  size_t linesWith(const std::string& what) const {
    // Held in a local so that begin and end belong to the same list while the server goes on
    // logging.
    const auto lines = log.lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(what) != std::string::npos;
    }));
  }

  testsupport::TempDir dir;
  testsupport::LogCapture log;
  ControlServerSettings settings;
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  // Declared last and so released first, ahead of the handler, the log and the folder.
  std::shared_ptr<ControlServer> server;
};

// A member running the client connects; a child it forks execs another program, which
// inherits the connection and sends the request. The request is the child's, and is refused.
TEST_F(ControlServerHostile, ARequestFromAProcessThatInheritedTheConnectionIsRefused) {
  const std::string socketPath = settings.socketPath;
  ForkedPeer peer(true, [&] {
    ControlTestClient client(socketPath);
    if (!client.connected()) return 4;
    const pid_t child = fork();
    if (child == 0) {
      // The client's descriptor is closed on exec, but the copy made by dup2 is not, so the new
      // program finds the connection at 3.
      if (dup2(client.fd(), 3) != 3) _exit(6);
      // Sends a status request with a big-endian length, then exits with 0 if a 4-byte reply
      // header comes back and 1 if the stream ends.
      const char* script =
          "import json, os, struct, sys\n"
          "b = json.dumps({'id': 1, 'method': 'status'}).encode()\n"
          "os.write(3, struct.pack('>I', len(b)) + b)\n"
          "sys.exit(0 if len(os.read(3, 4)) == 4 else 1)\n";
      execlp("python3", "python3", "-c", script, static_cast<char*>(nullptr));
      _exit(7);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 8;
    // Passes the script's status on, so the 1 expected below means that the connection was closed
    // without an answer, while 7 would mean that python3 could not be run.
    return WEXITSTATUS(status);
  });
  ASSERT_NO_FATAL_FAILURE(start());
  peer.go();
  EXPECT_EQ(peer.wait(), 1) << "the exec'd program got an answer";
  EXPECT_TRUE(log.has("[xpc] refused a request on client ", {"is not " + selfExecutable()}))
      << testing::PrintToString(log.lines());
}

// Stalled clients each send half a frame and then nothing: each is closed at its frame
// deadline, and a new client is answered afterwards.
TEST_F(ControlServerHostile, ClientsThatStallMidFrameAreClosedAtTheDeadline) {
  settings.frameDeadline = 300ms;
  settings.logBurst = 100ms;
  ASSERT_NO_FATAL_FAILURE(start());
  std::vector<std::unique_ptr<ControlTestClient>> stalled;
  for (int i = 0; i < 70; ++i) {
    stalled.push_back(std::make_unique<ControlTestClient>(settings.socketPath));
    // Two of the four header bytes, so the server does not even know the length yet.
    ASSERT_TRUE(stalled.back()->sendRaw(std::string("\0\0", 2)));
  }
  for (auto& c : stalled) EXPECT_TRUE(c->closedByPeer(10s));
  ControlTestClient fresh(settings.socketPath);
  EXPECT_TRUE(fresh.status().has_value());
  const std::string what = "left a frame unfinished past its deadline";
  // Waits because the count line of a burst may be written after the connections are closed.
  EXPECT_TRUE(log.waitUntil([&](const auto& lines) { return countOf(lines, what) >= 64; }))
      << countOf(log.lines(), what);
}

// Another user holds its share of connections open, stalled: root (and so the service's
// own checks) still gets in at once, and the refusals are counted, not each logged.
TEST_F(ControlServerHostile, OneUserCannotTakeEveryConnection) {
  const std::string socketPath = settings.socketPath;
  // Made before the fork so that both processes hold them: ready tells the test that the
  // connections are open, done tells the child to let go.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  ForkedPeer peer(true, [&] {
    close(ready[0]);
    close(done[1]);
    std::vector<std::unique_ptr<ControlTestClient>> held;
    for (int i = 0; i < 70; ++i) {
      held.push_back(std::make_unique<ControlTestClient>(socketPath));
      // The result is ignored, since the server may already have closed a connection over the
      // limit.
      held.back()->sendRaw(std::string("\0\0", 2));
    }
    if (write(ready[1], "r", 1) != 1) return 9;
    char byte;
    // Blocks with held still in scope, which keeps the connections open while root tries to get
    // in.
    return read(done[0], &byte, 1) == 1 ? 0 : 10;
  });
  // With its own copy of the write end closed, the test reads the end of the pipe if the child
  // dies, instead of hanging.
  close(ready[1]);
  close(done[0]);
  // Long enough that no stalled connection is freed by its deadline during the test, so root
  // cannot owe its place to that.
  settings.frameDeadline = std::chrono::hours(1);
  settings.logBurst = 100ms;
  ASSERT_NO_FATAL_FAILURE(start());
  peer.go();
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  ControlTestClient root(settings.socketPath);
  EXPECT_TRUE(root.status().has_value());
  EXPECT_EQ(write(done[1], "d", 1), 1);
  close(done[1]);
  EXPECT_EQ(peer.wait(), 0);
  const std::string what = "too many connections of user 65534";
  EXPECT_TRUE(log.waitUntil([&](const auto& lines) {
    // Each connection beyond the user's share must be counted once, so the sum is exact although
    // at most three lines may carry it.
    return countOf(lines, what) == 70 - settings.maxPerUser;
  })) << testing::PrintToString(log.lines());
  EXPECT_LE(linesWith(what), 3u);
}

// A flood of connections that the peer check refuses (a member of the socket's group
// running some other program) adds a few lines, with their count.
TEST_F(ControlServerHostile, AFloodOfRefusedConnectionsIsLoggedByTheBurst) {
  constexpr int connectCount = 2000;
  const std::string socketPath = settings.socketPath;
  ForkedPeer peer(true, [&] {
    for (int i = 0; i < connectCount; ++i) {
      ControlTestClient client(socketPath);
      // Waiting for the close before the next attempt keeps one connection open at a time, so it
      // is the executable check that refuses them and not the limit per user.
      if (!client.connected() || !client.closedByPeer(5s)) return 11;
    }
    return 0;
  });
  // Replaces the test's own path from SetUp, so the peer passes the group check and fails on its
  // executable.
  settings.policy.clientExecutable = "/usr/local/bin/VelmoraConnect";
  settings.logBurst = 200ms;
  ASSERT_NO_FATAL_FAILURE(start());
  peer.go();
  EXPECT_EQ(peer.wait(), 0);
  const std::string what = "is not /usr/local/bin/VelmoraConnect";
  // All 2000 refusals must be accounted for, none lost between bursts; the limit below then holds
  // the number of lines to 40.
  EXPECT_TRUE(
      log.waitUntil([&](const auto& lines) { return countOf(lines, what) == connectCount; }, 20s))
      << countOf(log.lines(), what);
  EXPECT_LE(linesWith(what), 40u);
}

}  // namespace
}  // namespace velmora
