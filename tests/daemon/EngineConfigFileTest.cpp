/*
 * Checks the text of the engine's configuration, how it is put on disk, and which log target the
 * engine is given. The text is compared literally and also passed through the engine's own parser,
 * so a change on one side alone shows up. The disk tests plant a link or a folder where the daemon
 * wants its file, then look at both ends: the path must hold a fresh regular file, or be given up
 * for standard error, and the link's target must keep its content.
 */
#include "daemon/EngineConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/engine/EngineConfig.h"
#include "tests/daemon/TestFiles.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

using testsupport::exists;
using testsupport::slurp;

TEST(EngineConfigFile, HasTheThirteenLines) {
  EngineConfigValues v;
  v.interfaceName = "utun7";
  EXPECT_EQ(engineConfigText(v),
            "tunnel:\n"
            "  name: utun7\n"
            "  mtu: 1500\n"
            "  ipv4: 10.255.0.1\n"
            "socks5:\n"
            "  port: 1082\n"
            "  address: 127.0.0.1\n"
            "  udp: 'udp'\n"
            "misc:\n"
            "  log-file: /var/log/velmora/velmora-daemon-hev.log\n"
            "  log-level: warn\n"
            "  tcp-buffer-size: 65536\n"
            "  max-session-count: 4096");
  // The order is name, MTU, SOCKS port, TCP buffer size, session limit and log file. The values
  // differ from the defaults, so a field that was left out of the text or swapped with another
  // would be noticed.
  v = {"utun12", 9000, 40000, 4096, 64, "/tmp/x.log"};
  const std::string text = engineConfigText(v);
  // Thirteen lines need only twelve separators, as the last line has no newline; that is also why
  // the text after the last newline is a full line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_NE(text.find("\n  mtu: 9000\n"), std::string::npos);
  EXPECT_NE(text.find("\n  port: 40000\n"), std::string::npos);
  EXPECT_NE(text.find("\n  tcp-buffer-size: 4096\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "  max-session-count: 64");
}

// What the daemon writes is what the engine reads.
TEST(EngineConfigFile, TheEngineReadsBackWhatIsWritten) {
  EngineConfigValues defaults;
  defaults.interfaceName = "utun7";
  for (const EngineConfigValues& v :
       {defaults, EngineConfigValues{"utun12", 9000, 40000, 4096, 64, "/tmp/x.log"}}) {
    SCOPED_TRACE(v.interfaceName);
    const auto c = engine::parseEngineConfig(engineConfigText(v));
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->tunnelName, v.interfaceName);
    EXPECT_EQ(c->mtu, v.mtu);
    EXPECT_EQ(c->socksPort, v.socksPort);
    EXPECT_EQ(c->tcpBufferBytes, v.tcpBufferSize);
    EXPECT_EQ(c->maxSessionCount, v.maxSessionCount);
    EXPECT_EQ(c->logFile, v.logFile);
    // Fixed by the daemon: the tunnel's address, the proxy on the loopback over UDP
    // ASSOCIATE, warnings and worse.
    EXPECT_EQ(c->ipv4, 0x0aff0001u);
    // The first octet sits in the highest byte: 0x7f is 127, and the lowest byte is the final 1.
    EXPECT_EQ(c->socksAddress, 0x7f000001u);
    EXPECT_EQ(c->udpMode, "udp");
    EXPECT_EQ(c->logLevel, engine::LogLevel::warn);
  }
}

TEST(EngineConfigFile, WriteReplacesALinkInsteadOfFollowingIt) {
  testsupport::TempDir dir;
  const std::string target = dir.file("target");
  std::ofstream(target) << "keep";
  const std::string path = dir.file("hev.yml");
  // Opening this path for writing in the ordinary way would follow the link and overwrite the
  // target's "keep".
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EngineConfigValues v;
  v.interfaceName = "utun0";
  ASSERT_TRUE(writeEngineConfig(path, v).ok());
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(path), engineConfigText(v));
  struct stat st {};
  // lstat describes the path itself; stat would follow a link that was still there and report its
  // target as a regular file.
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  const auto unwritable = writeEngineConfig(dir.file("no/such/folder.yml"), v);
  ASSERT_FALSE(unwritable.ok());
  EXPECT_EQ(unwritable.error().domain, "VelmoraDaemon");
}

// Whatever stands at the engine log's path is never written through: a link (symbolic or
// hard) is replaced by a file of our own, and a folder that cannot be removed leaves the
// engine on standard error instead of failing the capture.
TEST(EngineConfigFile, TheEngineLogIsAFileOfOursOrStandardError) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& target)> plant;
    bool usable;
  };
  const Case cases[] = {
      {"symbolic link", [](auto& log, auto& t) { ASSERT_EQ(symlink(t.c_str(), log.c_str()), 0); },
       true},
      {"hard link", [](auto& log, auto& t) { ASSERT_EQ(link(t.c_str(), log.c_str()), 0); }, true},
      {"folder with content",
       [](auto& log, auto&) {
         // The file inside matters: neither unlink nor rmdir removes a folder that has content.
         ASSERT_EQ(mkdir(log.c_str(), 0755), 0);
         std::ofstream(log + "/x") << "x";
       },
       false},
      {"nothing", [](auto&, auto&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string target = dir.file("target");
    std::ofstream(target) << "keep";
    const std::string log = dir.file("logs/hev.log");
    ASSERT_EQ(mkdir(dir.file("logs").c_str(), 0755), 0);
    c.plant(log, target);
    const std::string usable = prepareEngineLog(log);
    EXPECT_EQ(usable, c.usable ? log : "stderr");
    EXPECT_EQ(slurp(target), "keep");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    // A hard link left in place would make this 2, even with the content untouched.
    EXPECT_EQ(st.st_nlink, 1u);
    if (!c.usable) continue;
    // The case with nothing planted comes through here too, so the log file must exist after the
    // call even if there was none before.
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  testsupport::TempDir dir;
  const std::string log = dir.file("hev.log");
  // An ordinary file with a single link is kept and not truncated, so earlier log lines survive a
  // new start.
  std::ofstream(log) << "old lines\n";
  EXPECT_EQ(prepareEngineLog(log), log);
  EXPECT_EQ(slurp(log), "old lines\n") << "a file of ours keeps its lines";
}

}  // namespace
}  // namespace velmora
