// The leftover-settings clean-up: shell start-up files in a temporary home, and
// the desktop's SOCKS proxy setting through the real gsettings tool on a private
// session bus with the dconf backend, as a desktop session has it.
#include "app/connection/cleanup/LeftoverCleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// A file that cannot be opened gives an empty text, so startBus() can poll the bus log before it
// is there.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Follows a symbolic link to its target. The mask drops the file type and keeps the permission,
// setuid, setgid and sticky bits.
mode_t modeOf(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_mode & 07777;
}

// Tells a file left alone from one replaced by a rename, even if the bytes are equal.
ino_t inodeOf(const fs::path& file) {
  struct stat st {};
  ::stat(file.c_str(), &st);
  return st.st_ino;
}

struct ShellCase {
  const char* name;
  std::string before;
  std::string after;
};

// The results follow from cutting the text at line feeds, dropping the pieces that contain the
// marker and joining the rest. The third case cuts into "a", an empty piece and the marker piece;
// the first two join to "a\n", so the line feed before a dropped last line goes with it. A
// carriage return is an ordinary byte of its line.
const ShellCase shellCases[] = {
    {"two marker lines among others",
     "export PATH=$HOME/bin:$PATH\nsource ~/.velmora/shell-hook.zsh # velmora:shell-hook\nalias "
     "ll='ls -l'\n\n[ -f x ] && . x # velmora:shell-hook\nbindkey -e\n",
     "export PATH=$HOME/bin:$PATH\nalias ll='ls -l'\n\nbindkey -e\n"},
    {"marker in the middle of a line", "a\nexport X=1 # velmora:shell-hook trailing\nb\n",
     "a\nb\n"},
    {"last line without a line feed", "a\n\n# velmora:shell-hook", "a\n"},
    {"only marker lines", "# velmora:shell-hook\n# velmora:shell-hook", ""},
    {"empty lines and their order stay", "\n\nx # velmora:shell-hook\n\ny\n\n", "\n\n\ny\n\n"},
    {"carriage returns stay on kept lines", "a\r\nb # velmora:shell-hook\r\nc\r\n", "a\r\nc\r\n"},
};

TEST(LeftoverCleanupShellHooks, DropsExactlyTheMarkerLines) {
  for (const auto& c : shellCases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    writeFile(home.file(".zshrc"), c.before);
    writeFile(home.file(".bash_profile"), c.before);
    ASSERT_TRUE(removeShellHooks(home.path()).ok());
    EXPECT_EQ(slurp(home.file(".zshrc")), c.after);
    EXPECT_EQ(slurp(home.file(".bash_profile")), c.after);
  }
}

TEST(LeftoverCleanupShellHooks, LeavesFilesWithoutTheMarkerUntouched) {
  TempDir home;
  // Close to the marker, but without the full "velmora:shell-hook".
  const std::string plain = "export A=1\n# velmora: not the marker\n";
  writeFile(home.file(".zshrc"), plain);
  // This file does hold a marker line. It stays whole because a text that is not valid UTF-8 is
  // not edited, and the call still reports success.
  const std::string latin1 = "alias x='\xe9'\n# velmora:shell-hook\n";  // not UTF-8
  writeFile(home.file(".bash_profile"), latin1);
  const auto zshInode = inodeOf(home.file(".zshrc"));
  const auto bashInode = inodeOf(home.file(".bash_profile"));
  ASSERT_TRUE(removeShellHooks(home.path()).ok());
  // A rewrite would have renamed a new file over it.
  EXPECT_EQ(inodeOf(home.file(".zshrc")), zshInode);
  EXPECT_EQ(inodeOf(home.file(".bash_profile")), bashInode);
  EXPECT_EQ(slurp(home.file(".zshrc")), plain);
  EXPECT_EQ(slurp(home.file(".bash_profile")), latin1);
}

TEST(LeftoverCleanupShellHooks, EditsALinkedFileWhereItLiesAndKeepsItsMode) {
  TempDir home;
  fs::create_directory(home.file("dotfiles"));
  writeFile(home.file("dotfiles/bash_profile"), "a\nb # velmora:shell-hook\n");
  ::chmod(home.file("dotfiles/bash_profile").c_str(), 0600);
  // The link is relative, so it is resolved from the home folder. Renaming the new text over the
  // link itself would leave a plain file there and the old text in dotfiles.
  fs::create_symlink("dotfiles/bash_profile", home.file(".bash_profile"));
  // The two modes, 0600 and 0640, differ from the usual 0644 of a new file, so a rewrite that did
  // not carry the mode over would show.
  writeFile(home.file(".zshrc"), "z # velmora:shell-hook\nz\n");
  ::chmod(home.file(".zshrc").c_str(), 0640);

  ASSERT_TRUE(removeShellHooks(home.path()).ok());
  EXPECT_TRUE(fs::is_symlink(home.file(".bash_profile")));
  EXPECT_EQ(slurp(home.file("dotfiles/bash_profile")), "a\n");
  EXPECT_EQ(modeOf(home.file("dotfiles/bash_profile")), 0600u);
  EXPECT_EQ(slurp(home.file(".zshrc")), "z\n");
  EXPECT_EQ(modeOf(home.file(".zshrc")), 0640u);
  // No temporary file is left beside them.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(home.path() + "/dotfiles"))
    entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
}

TEST(LeftoverCleanupShellHooks, DeletesTheHookScriptAndTheStateFileButNotTheFolder) {
  TempDir home;
  fs::create_directory(home.file(".velmora"));
  writeFile(home.file(".velmora/shell-hook.zsh"), "export ALL_PROXY=socks5://127.0.0.1:1082\n");
  writeFile(home.file(".velmora/state"), "on\n");
  writeFile(home.file(".velmora/other"), "kept\n");
  ASSERT_TRUE(removeShellHooks(home.path()).ok());
  EXPECT_FALSE(fs::exists(home.file(".velmora/shell-hook.zsh")));
  EXPECT_FALSE(fs::exists(home.file(".velmora/state")));
  EXPECT_TRUE(fs::exists(home.file(".velmora/other")));

  writeFile(home.file(".velmora/state"), "on\n");
  removeStateFile(home.path());
  EXPECT_FALSE(fs::exists(home.file(".velmora/state")));
}

TEST(LeftoverCleanupShellHooks, AnEmptyHomeStaysEmpty) {
  TempDir home;
  // Files that are missing are no error, and none is created.
  ASSERT_TRUE(removeShellHooks(home.path()).ok());
  removeStateFile(home.path());
  EXPECT_TRUE(fs::is_empty(home.path()));
}

TEST(LeftoverCleanupProxyHost, TellsLoopbackFromElsewhere) {
  // Addresses that start with 127 count, as do ::1 in the spellings below and localhost in either
  // case of letters. A name that merely starts with one of them does not, nor does the IPv4-mapped
  // form ::ffff:127.0.0.1.
  const struct {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"::1", true},
      {"[::1]", true},
      {"localhost", true},
      {"LocalHost", true},
      {"0:0:0:0:0:0:0:1", true},
      {"", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"proxy.example.net", false},
      {"localhost.example.net", false},
      {"::2", false},
      {"127.0.0.1.example", false},
      {"::ffff:127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLoopbackProxyHost(c.host), c.loopback) << c.host;
  }
}

TEST(LeftoverCleanupProxy, WithoutTheToolNothingHappens) {
  SystemProxyTool tool;
  tool.gsettingsCandidates = {"/nonexistent/gsettings"};
  EXPECT_TRUE(listNetworkServices(tool).empty());
  // False means that nothing was cleared, a result that a missing tool shares with a proxy that
  // points elsewhere.
  EXPECT_FALSE(disableSystemSOCKSProxy(tool));
}

// A desktop user's settings: a private home and a session bus of its own, on
// which dconf's service starts on demand.
class DesktopSession : public testing::Test {
 protected:
  TempDir dir;
  std::optional<ChildProcess> bus;
  std::vector<std::string> env;

  void SetUp() override {
    for (const char* tool : {"/usr/bin/gsettings", "/usr/bin/dbus-daemon"}) {
      // A skip in SetUp() returns from it and keeps the test body from running, so a machine
      // without the tools does not fail.
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
      GTEST_SKIP() << "the desktop proxy schema (gsettings-desktop-schemas) is not installed";
    fs::create_directories(dir.file("run"));
    ::chmod(dir.file("run").c_str(), 0700);
    // The paths lead into the temporary folder and the bus address to the private bus, so the
    // settings of the user who runs the tests stay out of play. Naming the backend keeps gsettings
    // from choosing another one.
    env = {"HOME=" + dir.path(),
           "XDG_CONFIG_HOME=" + dir.file("config"),
           "XDG_CACHE_HOME=" + dir.file("cache"),
           "XDG_DATA_HOME=" + dir.file("data"),
           "XDG_RUNTIME_DIR=" + dir.file("run"),
           "GSETTINGS_BACKEND=dconf",
           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir.file("bus")};
    // A fatal assertion in startBus() ends just that function; the wrapper passes the failure on
    // and ends SetUp() too.
    ASSERT_NO_FATAL_FAILURE(startBus());
  }

  void startBus() {
    std::string error;
    // The address is printed once the bus accepts connections; the socket file alone
    // appears when it is bound, a moment before it listens.
    bus = ChildProcess::start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address",
                               "--address=unix:path=" + dir.file("bus")},
                              dir.file("bus.log"), &error, env);
    ASSERT_TRUE(bus) << error;
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return slurp(dir.file("bus.log")).find("unix:path=") != std::string::npos; }, 10s,
        10ms))
        << slurp(dir.file("bus.log"));
  }

  SystemProxyTool tool() const {
    SystemProxyTool t;
    t.extraEnv = env;
    // The first run starts dconf's service on the bus.
    t.timeLimit = 10s;
    return t;
  }

  void set(const std::string& schema, const std::string& key, const std::string& value) {
    ProcessOptions o;
    o.extraEnv = env;
    const auto r = runProcess({"/usr/bin/gsettings", "set", schema, key, value}, o);
    ASSERT_TRUE(r.succeeded()) << r.err;
  }
  // gsettings prints values in GVariant notation: a string comes with quotes, as 'manual', an
  // empty one as '', and a number bare, as 3128. The expected texts in the tests keep those
  // quotes. If the command fails, the result is whatever it printed, with no failure recorded
  // here.
  std::string get(const std::string& schema, const std::string& key) {
    ProcessOptions o;
    o.extraEnv = env;
    auto out = runProcess({"/usr/bin/gsettings", "get", schema, key}, o).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(DesktopSession, ListsTheOneProxySetting) {
  EXPECT_EQ(listNetworkServices(tool()), std::vector<std::string>{"org.gnome.system.proxy.socks"});
}

TEST_F(DesktopSession, ClearsALoopbackSocksEntryAndKeepsTheHttpProxyAndTheMode) {
  set("org.gnome.system.proxy", "mode", "manual");
  set("org.gnome.system.proxy.http", "host", "proxy.example.net");
  set("org.gnome.system.proxy.http", "port", "3128");
  set("org.gnome.system.proxy.socks", "host", "127.0.0.1");
  set("org.gnome.system.proxy.socks", "port", "1082");

  // True means that an entry was cleared. The mode stays manual because the HTTP proxy still
  // depends on it.
  EXPECT_TRUE(disableSystemSOCKSProxy(tool()));
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "''");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "0");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "'proxy.example.net'");
  EXPECT_EQ(get("org.gnome.system.proxy.http", "port"), "3128");
  // Nothing left to clear.
  EXPECT_FALSE(disableSystemSOCKSProxy(tool()));
}

TEST_F(DesktopSession, LeavesAProxyElsewhereAlone) {
  set("org.gnome.system.proxy", "mode", "manual");
  set("org.gnome.system.proxy.socks", "host", "socks.example.net");
  set("org.gnome.system.proxy.socks", "port", "1080");
  // The host is no loopback address, so neither host, port nor mode is touched.
  EXPECT_FALSE(disableSystemSOCKSProxy(tool()));
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'socks.example.net'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1080");
  EXPECT_EQ(get("org.gnome.system.proxy", "mode"), "'manual'");
}

TEST_F(DesktopSession, WithoutASessionBusNothingChangesAndNothingIsClaimed) {
  set("org.gnome.system.proxy.socks", "host", "::1");
  set("org.gnome.system.proxy.socks", "port", "1082");
  // The loopback entry was stored while the bus ran, so there is something to clear when the bus
  // goes away, and a false cannot come from an empty setting.
  bus->stop();
  bus.reset();
  fs::remove(dir.file("bus"));
  // dconf still reads the user's database without a bus, but cannot write it.
  EXPECT_FALSE(disableSystemSOCKSProxy(tool()));
  // The bus comes back at the same address, so env still holds and get() reads what was stored.
  ASSERT_NO_FATAL_FAILURE(startBus());
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "host"), "'::1'");
  EXPECT_EQ(get("org.gnome.system.proxy.socks", "port"), "1082");
}

}  // namespace
}  // namespace velmora
