// The resolv.conf backend where the daemon's unit puts it: the file a writable mount of
// its own in a read-only folder (ProtectSystem=strict with ReadWritePaths=-/etc/resolv.conf),
// so that no new file can be made beside it. Root, in private namespaces.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "daemon/system/RootFile.h"
#include "daemon/system/SystemDNSStore.h"
#include "tests/daemon/ReadOnlyMount.h"
#include "tests/daemon/system/CommandFixture.h"
#include "tests/support/TestNamespaces.h"

namespace velmora {
namespace {

constexpr const char* originalResolvConf = "nameserver 192.0.2.53\n";

// Where the file stands: in the read-only folder itself, or behind a link from there into
// another read-only folder (/etc/resolv.conf pointing into /run, as NetworkManager has it;
// the unit's writable path follows the link).
enum class Layout { inFolder, behindALink };

void PrintTo(Layout l, std::ostream* os) {
  *os << (l == Layout::inFolder ? "InFolder" : "BehindALink");
}

class ResolvConfInAReadOnlyFolder : public testing::TestWithParam<Layout> {
 protected:
  const std::string etc = "/tmp/etc";
  const std::string resolvConf = etc + "/resolv.conf";
  std::string file;  // the file itself, behind any link
  LogLines log;

  void SetUp() override {
    VELMORA_ENTER_PRIVATE_NAMESPACES();
    const bool linked = GetParam() == Layout::behindALink;
    const std::string home = linked ? "/tmp/run-nm" : etc;
    file = home + "/resolv.conf";
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    if (linked) {
      ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
      ASSERT_EQ(symlink(file.c_str(), resolvConf.c_str()), 0);
    }
    std::ofstream(file) << "placeholder\n";
    std::ofstream("/tmp/writable-resolv.conf") << originalResolvConf;
    ASSERT_EQ(testsupport::bindReadOnly(etc), "");
    if (linked) {
      ASSERT_EQ(testsupport::bindReadOnly(home), "");
    }
    ASSERT_EQ(mount("/tmp/writable-resolv.conf", file.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(slurp(resolvConf), originalResolvConf);
    ASSERT_NE(access(etc.c_str(), W_OK), 0) << "the folder takes new files";
    ASSERT_EQ(errno, EROFS);
  }

  SystemDNSStore makeStore() {
    SystemDNSStore::Paths paths{resolvConf, "/tmp/keep", "/tmp/no-resolved", "resolvectl"};
    return SystemDNSStore("VelmoraDaemon", log.logger(), FakeCommands().runner(), paths);
  }
};

TEST_P(ResolvConfInAReadOnlyFolder, IsWrittenInPlaceAndPutBack) {
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  auto store = makeStore();
  const auto r = store.install("utun3", {"127.0.0.1"}, 53);
  ASSERT_TRUE(r.ok()) << r.error().description << "\n" << testing::PrintToString(log.snapshot());
  EXPECT_EQ(slurp(resolvConf), store.marker() + "\nnameserver 127.0.0.1\n");
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  store.remove();
  EXPECT_EQ(slurp(resolvConf), originalResolvConf);
  EXPECT_FALSE(exists(store.backupPath()));
  EXPECT_THAT(
      log.snapshot(),
      ElementsAre(R"(SCDynamicStore DNS → ["127.0.0.1"] port=53 supplemental(all) iface=utun3)",
                  resolvConf + " restored from " + store.backupPath(),
                  "SCDynamicStore DNS removed"));
}

// A write in place that breaks off (here at the file-size limit, after a part of our
// text) leaves a file that is neither the original nor ours by its text: the clean-up of
// the failed install puts the original back all the same.
TEST_P(ResolvConfInAReadOnlyFolder, AWriteThatBreaksOffIsPutBack) {
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  const rlimit cut{40, old.rlim_max};
  signal(SIGXFSZ, SIG_IGN);
  auto store = makeStore();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
  const auto r = store.install("utun3", {"127.0.0.1"}, 53);
  const std::string afterInstall = slurp(resolvConf);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Cannot install system DNS configuration.");
  EXPECT_EQ(afterInstall, originalResolvConf) << "the failed install cleaned up after itself";
  EXPECT_FALSE(exists(store.backupPath()));
  const auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "ERROR: cannot write " + file + ": short write (in place, after create " +
                          folderOf(file) + "/.resolv.conf.XXXXXX: Read-only file system)");
  EXPECT_EQ(lines[1], resolvConf + " restored from " + store.backupPath());
  EXPECT_EQ(lines[2], "SCDynamicStore DNS removed");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ResolvConfInAReadOnlyFolder,
                         testing::Values(Layout::inFolder, Layout::behindALink),
                         [](const auto& info) { return testing::PrintToString(info.param); });

}  // namespace
}  // namespace velmora
