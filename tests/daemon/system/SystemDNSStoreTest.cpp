/*
 * Runs SystemDNSStore against files in the fixture's directory, with a fake runner that records
 * commands instead of running them. Without a resolved socket the store rewrites resolv.conf and
 * keeps a copy of the original; once a socket is bound at that path, it drives resolvectl instead.
 * A crash is played by destroying a store after install() without remove(). A second store over
 * the same paths then stands for the next start, so the state passes between the two through the
 * files alone.
 */
#include "daemon/system/SystemDNSStore.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/UniqueFd.h"
#include "tests/daemon/system/CommandFixture.h"

namespace velmora {
namespace {

// The comment and search lines appear in nothing the store writes, so a restore that rebuilt only
// the nameserver line would fail the comparisons.
constexpr const char* originalResolvConf =
    "# from the network\nnameserver 192.0.2.53\nsearch example\n";

class ResolvConfStore : public testsupport::CommandFixture {
 protected:
  // Nothing is created at the no-resolved path, and that absence is what selects the file backend.
  // The state folder is not made here either: install() has to create it before it can keep a
  // copy.
  SystemDNSStore::Paths paths{dir.file("resolv.conf"), dir.file("state"), dir.file("no-resolved"),
                              "resolvectl"};
  void SetUp() override { std::ofstream(paths.resolvConf) << originalResolvConf; }
  // Takes paths as they are at the time of the call, so a test that changes them must do so first.
  // Repeated calls share the same log and command record.
  SystemDNSStore makeStore() {
    return SystemDNSStore("VelmoraDaemon", log.logger(), commands.runner(), paths);
  }
};

TEST_F(ResolvConfStore, PointsResolvConfAtTheProxyAndRestoresIt) {
  auto store = makeStore();
  ASSERT_TRUE(store.install("utun3", {"127.0.0.1"}, 53).ok());
  EXPECT_EQ(slurp(paths.resolvConf), store.marker() + "\nnameserver 127.0.0.1\n");
  EXPECT_EQ(slurp(store.backupPath()), originalResolvConf);
  store.remove();
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
  EXPECT_FALSE(exists(store.backupPath()));
  // The file backend needs no external tool, so even a full install and remove leaves the record
  // empty.
  EXPECT_TRUE(commands.lines().empty());
  EXPECT_THAT(
      log.snapshot(),
      ElementsAre(R"(SCDynamicStore DNS → ["127.0.0.1"] port=53 supplemental(all) iface=utun3)",
                  paths.resolvConf + " restored from " + store.backupPath(),
                  "SCDynamicStore DNS removed"));
}

// A nameserver line in resolv.conf holds an address and no port, so resolvers would ask port 53
// whatever was wanted. The store must refuse before touching the file or keeping a copy, and the
// later remove() then has nothing to undo or log.
TEST_F(ResolvConfStore, CannotNameAPortOtherThan53) {
  auto store = makeStore();
  const auto r = store.install("utun3", {"127.0.0.1"}, 15353);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain, "VelmoraDaemon.DNS");
  EXPECT_EQ(r.error().code, 2);
  EXPECT_NE(r.error().description.find("cannot name port 15353"), std::string::npos);
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
  EXPECT_FALSE(exists(store.backupPath()));
  store.remove();
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(ResolvConfStore, AFileReplacedBySomeoneElseIsLeftAlone) {
  auto store = makeStore();
  ASSERT_TRUE(store.install("utun3", {"127.0.0.1"}, 53).ok());
  // The new text is neither empty nor carries the store's marker, so it counts as somebody else's.
  // Putting the original back over it would undo their change.
  std::ofstream(paths.resolvConf) << "nameserver 198.51.100.1\n";
  store.remove();
  EXPECT_EQ(slurp(paths.resolvConf), "nameserver 198.51.100.1\n");
  EXPECT_EQ(slurp(store.backupPath()), originalResolvConf)
      << "never dropped without being put back";
  // The sweep at the next start follows the same rule as remove(): both the foreign file and the
  // kept copy survive it.
  makeStore().sweepStale();
  EXPECT_EQ(slurp(paths.resolvConf), "nameserver 198.51.100.1\n");
  EXPECT_EQ(slurp(store.backupPath()), originalResolvConf);
}

// An ordinary file is replaced by a rename: at no moment is it empty or half written.
TEST_F(ResolvConfStore, AnOrdinaryFileIsReplacedByARename) {
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(paths.resolvConf.c_str(), &before), 0);
  auto store = makeStore();
  ASSERT_TRUE(store.install("utun3", {"127.0.0.1"}, 53).ok());
  ASSERT_EQ(stat(paths.resolvConf.c_str(), &after), 0);
  // A rename puts a new inode at the path, where a write in place would keep the old one. The new
  // file does not inherit the old mode, so the store has to carry it over or other users' programs
  // could lose read access.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
  store.remove();
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
}

// What a crash may leave: the file ours, or empty (a crash of a run that truncated the file
// before writing it). Either way the next start puts the original back.
TEST_F(ResolvConfStore, TheNextStartRestoresAnEmptiedOrRewrittenFile) {
  for (const bool emptied : {true, false}) {
    SCOPED_TRACE(emptied ? "emptied" : "ours");
    // Each pass starts from the original text again, so the second does not depend on what the
    // first restored.
    std::ofstream(paths.resolvConf, std::ios::trunc) << originalResolvConf;
    {
      auto crashed = makeStore();
      ASSERT_TRUE(crashed.install("utun3", {"127.0.0.1"}, 53).ok());
    }
    // Opening with trunc is what empties the file. It then has no marker to recognise, so the
    // store must treat an empty file with a kept copy as its own leftover.
    if (emptied) std::ofstream(paths.resolvConf, std::ios::trunc).flush();
    auto next = makeStore();
    next.sweepStale();
    EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
    EXPECT_FALSE(exists(next.backupPath()));
  }
}

TEST_F(ResolvConfStore, RemoveWithoutInstallLogsNothing) {
  makeStore().remove();
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
}

TEST_F(ResolvConfStore, TheNextStartHealsALeftoverOfACrashedRun) {
  {
    auto crashed = makeStore();
    ASSERT_TRUE(crashed.install("utun3", {"127.0.0.1"}, 53).ok());
  }
  // Shows that destroying the store restores nothing; otherwise the sweep below would pass without
  // doing any work.
  ASSERT_NE(slurp(paths.resolvConf), originalResolvConf);
  auto next = makeStore();
  next.sweepStale();
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
  EXPECT_FALSE(exists(next.backupPath()));
  EXPECT_EQ(log.snapshot().back(), "swept stale DNS keys (crash self-heal)");
}

// A crash after the original was kept but before the file was written: the next start
// finds the original still in place, says so and drops the copy.
TEST_F(ResolvConfStore, TheNextStartFindsTheOriginalStillInPlace) {
  auto next = makeStore();
  // No install has run, so the folder for the copy must be made by hand before the copy can be
  // written.
  ASSERT_EQ(mkdir(paths.keepDir.c_str(), 0755), 0);
  std::ofstream(next.backupPath()) << originalResolvConf;
  next.sweepStale();
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
  EXPECT_FALSE(exists(next.backupPath()));
  EXPECT_THAT(log.snapshot(),
              ElementsAre(paths.resolvConf + " still holds the original; nothing to restore",
                          "swept stale DNS keys (crash self-heal)"));
}

TEST_F(ResolvConfStore, AReinstallOverALeftoverKeepsTheTrueOriginal) {
  {
    auto crashed = makeStore();
    ASSERT_TRUE(crashed.install("utun3", {"127.0.0.1"}, 53).ok());
  }
  auto next = makeStore();
  // At this point resolv.conf holds the crashed run's text. If install() kept that as the
  // original, remove() would put the dead proxy address back and the real server would be lost.
  ASSERT_TRUE(next.install("utun4", {"127.0.0.1"}, 53).ok());
  next.remove();
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
}

TEST_F(ResolvConfStore, WritesThroughALinkInPlace) {
  const std::string target = dir.file("real-resolv.conf");
  std::ofstream(target) << originalResolvConf;
  // SetUp made an ordinary file here, and symlink() fails on an existing name.
  unlink(paths.resolvConf.c_str());
  ASSERT_EQ(symlink(target.c_str(), paths.resolvConf.c_str()), 0);
  auto store = makeStore();
  ASSERT_TRUE(store.install("utun3", {"127.0.0.1"}, 53).ok());
  EXPECT_EQ(slurp(target), store.marker() + "\nnameserver 127.0.0.1\n");
  store.remove();
  EXPECT_EQ(slurp(target), originalResolvConf);
  // lstat looks at the link itself, where stat would follow it. A rename onto this path would have
  // replaced the link with an ordinary file and left the target unchanged.
  struct stat st {};
  ASSERT_EQ(lstat(paths.resolvConf.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// Turns the same fixture into a machine with resolved present. The socket is bound but does not
// listen: its presence at the path is enough for the store to choose resolvectl.
class ResolvedStore : public ResolvConfStore {
 protected:
  UniqueFd socket_;
  void SetUp() override {
    ResolvConfStore::SetUp();
    // Must be set before makeStore(), which hands the paths to the store.
    paths.resolvedSocket = dir.file("io.systemd.Resolve");
    socket_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", paths.resolvedSocket.c_str());
    ASSERT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
};

struct ResolvedCase {
  const char* name;
  uint16_t port;
  const char* failing;  // the resolvectl verb that fails, or ""
  // The recorded command lines in order, without the program path, up to and including what
  // remove() causes.
  std::vector<std::string> expected;
  bool ok;
};

void PrintTo(const ResolvedCase& c, std::ostream* os) {
  *os << c.name;
}

class ResolvedStoreCases : public ResolvedStore,
                           public testing::WithParamInterface<ResolvedCase> {};

TEST_P(ResolvedStoreCases, SetsTheLinkAndRevertsIt) {
  const std::string failing = GetParam().failing;
  commands.answer = [failing](const std::vector<std::string>& argv) {
    // argv[0] is the program, so argv[1] is the verb. With "domain" as the failing one, dns
    // succeeds with 0 and domain returns 1.
    return CommandResult{argv[1] == failing ? 1 : 0, "", "", ""};
  };
  auto store = makeStore();
  const auto r = store.install("utun3", {"127.0.0.1"}, GetParam().port);
  EXPECT_EQ(r.ok(), GetParam().ok);
  if (!r.ok()) {
    EXPECT_EQ(r.error().description, "Cannot install system DNS configuration.");
  }
  store.remove();
  // Read after remove(), so the one revert expected in each case covers both calls: a failed
  // install that has already reverted must not be reverted again. The file stays untouched
  // throughout.
  EXPECT_EQ(commands.lines(), GetParam().expected);
  EXPECT_EQ(slurp(paths.resolvConf), originalResolvConf);
}

// Port 15353 is appended to the address, while 53 is the default and is left out. The domain "~."
// routes lookups for every name to this link. When domain is refused, default-route is not tried,
// but the dns setting already made must still be reverted.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolvedStoreCases,
    testing::Values(ResolvedCase{"AlternatePort",
                                 15353,
                                 "",
                                 {"dns utun3 127.0.0.1:15353", "domain utun3 ~.",
                                  "default-route utun3 yes", "revert utun3"},
                                 true},
                    ResolvedCase{"Port53",
                                 53,
                                 "",
                                 {"dns utun3 127.0.0.1", "domain utun3 ~.",
                                  "default-route utun3 yes", "revert utun3"},
                                 true},
                    ResolvedCase{"DomainRefused",
                                 53,
                                 "domain",
                                 {"dns utun3 127.0.0.1", "domain utun3 ~.", "revert utun3"},
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolvedStore, AMissingResolvectlCannotOpenTheConfiguration) {
  commands.answer = [](const std::vector<std::string>&) {
    // Status -1 stands for a program that could not be started, as opposed to one that ran and
    // failed. The store reports it with its own code, 1, and since no setting was made, no revert
    // follows.
    return CommandResult{-1, "", "no such file", ""};
  };
  auto store = makeStore();
  const auto r = store.install("utun3", {"127.0.0.1"}, 53);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, 1);
  EXPECT_EQ(r.error().description, "Cannot open system DNS configuration.");
  store.remove();
  EXPECT_THAT(commands.lines(), ElementsAre("dns utun3 127.0.0.1"));
}

}  // namespace
}  // namespace velmora
