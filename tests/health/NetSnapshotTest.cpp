// The network snapshot: its sections from recorded tool output, the line selection and
// caps, the log lines of logAsync, and a real tool run that hangs.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/health/NetSnapshot.h"
#include "tests/support/TempDir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::string numbered(const std::string& stem, int count, const std::string& tail = "") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += stem + std::to_string(i) + tail + "\n";
  return text;
}

// A resolvectl status as systemd-resolved prints it (two links).
const char* const resolvectlStatus = R"(Global
           Protocols: -LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported
    resolv.conf mode: stub
  Current DNS Server: 192.0.2.53
         DNS Servers: 192.0.2.53 198.51.100.53
Fallback DNS Servers: 203.0.113.1

Link 2 (eth0)
    Current Scopes: DNS
         Protocols: +DefaultRoute -LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported
       DNS Servers: 192.0.2.53
        DNS Domain: lan

Link 7 (utun0)
    Current Scopes: DNS
         Protocols: -DefaultRoute -LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported
       DNS Servers: 127.0.0.1:15353
        DNS Domain: ~.
)";

// Raw tool output by command, before any splitting or trimming. The tests fill it by position, so
// the order of the fields matters; {} means that all three tools print nothing.
struct Recorded {
  std::string routes;
  std::string addresses;
  std::string resolvectl;
};

class NetSnapshotFixture : public ::testing::Test {
 protected:
  // The installed callbacks hold this fixture's address, while the sources are set for the whole
  // class. Putting the system's sources back here, before the fixture is destroyed, keeps later
  // tests from calling into a dead object.
  void TearDown() override { NetSnapshot::setSources(NetSnapshot::systemSources()); }

  // Replaces all the sources at once, so a test can call it repeatedly and start from fresh input.
  // A path of nullopt leaves the "default path" line out of the snapshot; resolved chooses whether
  // the dns lines come from the recorded resolvectl status or from the resolv.conf of the test.
  void install(const Recorded& recorded, bool resolved, std::optional<SnapshotPath> path,
               std::vector<std::string> addresses) {
    NetSnapshot::Sources s;
    s.path = [path](std::chrono::milliseconds) { return path; };
    s.ipv4Addresses = [addresses] { return addresses; };
    // Answers by the joined arguments, not by the tool's name, so the snapshot has to pass exactly
    // these arguments to get recorded output. Any other command yields no lines. The recorded text
    // goes through the real toolOutputLines, so trimming and dropping blank lines are tested too.
    s.runTool = [recorded, this](const std::string& tool, const std::vector<std::string>& args) {
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(fs::path(tool).filename().string() + " " + join(args));
      }
      const std::string a = join(args);
      if (a == "-4 route show") return NetSnapshot::toolOutputLines(recorded.routes);
      if (a == "-o -4 addr show") return NetSnapshot::toolOutputLines(recorded.addresses);
      if (a == "--no-pager status") return NetSnapshot::toolOutputLines(recorded.resolvectl);
      return std::vector<std::string>{};
    };
    s.resolvedRuns = [resolved] { return resolved; };
    s.resolvConfPath = resolvConf_.string();
    // May run on another thread than the test's, hence the lock. Notifying after each line lets
    // waitForLog check its count again.
    s.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
      changed_.notify_all();
    };
    NetSnapshot::setSources(std::move(s));
  }

  void writeResolvConf(const std::string& text) { std::ofstream(resolvConf_) << text; }

  // Puts a blank before each argument once there is some text: {"-4", "route", "show"} becomes "-4
  // route show", with no blank at either end.
  static std::string join(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
  }

  // Keeps the order of the lines and their prefix, so a test can compare one section without
  // depending on the others.
  std::vector<std::string> section(const std::vector<std::string>& lines,
                                   const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  // Returns what has arrived even when the ten seconds run out, so a failing comparison shows the
  // lines that did come. The copy is made under the lock, and extra lines already logged are part
  // of it.
  std::vector<std::string> waitForLog(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return log_.size() >= count; });
    return log_;
  }

  // Guards log_ and calls_, which the callbacks fill while the test may be waiting.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> log_;
  std::vector<std::string> calls_;
  // Declared before resolvConf_, whose initialiser asks it for a file name; members are
  // initialised in order of declaration.
  const testsupport::TempDir dir_;
  const fs::path resolvConf_ = dir_.file("resolv.conf");
};

TEST_F(NetSnapshotFixture, SectionsInOrderWithPrefixes) {
  SnapshotPath path;
  path.status = "satisfied";
  path.supportsDNS = path.supportsIPv4 = true;
  path.interfaces = {{"eth0", "wiredEthernet"}, {"utun0", "other"}};
  // The routes hold an empty line and one with blanks around it: the first has to vanish and the
  // second to come out trimmed. The inner blanks of the address line stay as they are.
  install({"default via 192.0.2.1 dev eth0\n\n   0.0.0.0/1 dev utun0 scope link  \n",
           "1: lo    inet 127.0.0.1/8 scope host lo\n", resolvectlStatus},
          true, path, {"lo 127.0.0.1/8", "eth0 192.168.1.20/24"});
  const auto lines = NetSnapshot::lines();
  // Routes come before addresses under the same "nwi" prefix. From the resolvectl status, the
  // "Global" and "Link" headings, the resolv.conf mode and the global Protocols line are left out;
  // the links' Protocols lines, which mention DefaultRoute, are kept.
  const std::vector<std::string> expected = {
      "default path: satisfied reason=none expensive=false constrained=false dns=true v4=true "
      "v6=false interfaces=[eth0(wiredEthernet) utun0(other)]",
      "IPv4 addresses: lo 127.0.0.1/8  eth0 192.168.1.20/24",
      "nwi: default via 192.0.2.1 dev eth0",
      "nwi: 0.0.0.0/1 dev utun0 scope link",
      "nwi: 1: lo    inet 127.0.0.1/8 scope host lo",
      "dns: Current DNS Server: 192.0.2.53",
      "dns: DNS Servers: 192.0.2.53 198.51.100.53",
      "dns: Fallback DNS Servers: 203.0.113.1",
      "dns: Current Scopes: DNS",
      "dns: Protocols: +DefaultRoute -LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported",
      "dns: DNS Servers: 192.0.2.53",
      "dns: DNS Domain: lan",
      "dns: Current Scopes: DNS",
      "dns: Protocols: -DefaultRoute -LLMNR -mDNS -DNSOverTLS DNSSEC=no/unsupported",
      "dns: DNS Servers: 127.0.0.1:15353",
      "dns: DNS Domain: ~.",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(NetSnapshotFixture, NoPathNoAddressesAndCappedSections) {
  install(
      {numbered("10.0.", 30, ".0/24 dev eth0"), numbered("2: eth0 inet 10.1.0.", 30, "/24"), ""},
      false, std::nullopt, {});
  // 100 matching lines among others; a matching line with leading blanks comes out trimmed.
  std::string conf = "# comment nameserver 192.0.2.9\nsortlist 10.0.0.0\n   nameserver 192.0.2.1\n";
  // With the indented line above this makes 1 + 99 = 100 matching lines, well over the cap of 40.
  conf += numbered("nameserver 192.0.2.", 99);
  conf += "search example.net\n";
  writeResolvConf(conf);
  const auto lines = NetSnapshot::lines();
  ASSERT_FALSE(lines.empty());
  // Without a path the snapshot starts with the addresses, and an empty list still gets its line,
  // prefix and trailing blank included.
  EXPECT_EQ(lines[0], "IPv4 addresses: ");
  const auto nwi = section(lines, "nwi: ");
  // 30 routes and 30 addresses compete for 40 lines. Both exceed half, so 20 of each remain,
  // counted from the start: the last address shown is 10.1.0.20.
  ASSERT_EQ(nwi.size(), 40u);
  EXPECT_EQ(nwi.front(), "nwi: 10.0.1.0/24 dev eth0");
  EXPECT_EQ(nwi[19], "nwi: 10.0.20.0/24 dev eth0");
  EXPECT_EQ(nwi[20], "nwi: 2: eth0 inet 10.1.0.1/24");
  EXPECT_EQ(nwi.back(), "nwi: 2: eth0 inet 10.1.0.20/24");
  const auto dns = section(lines, "dns: ");
  ASSERT_EQ(dns.size(), 40u);
  EXPECT_EQ(dns[0], "dns: nameserver 192.0.2.1");
  // The same server twice, once from the indented line and once from the numbered ones: duplicates
  // are not merged. That shifts the numbers by one, so index 39 holds server 39.
  EXPECT_EQ(dns[1], "dns: nameserver 192.0.2.1");
  EXPECT_EQ(dns[39], "dns: nameserver 192.0.2.39");
  EXPECT_EQ(lines.size(), 1u + 40u + 40u);
  fs::remove(resolvConf_);
}

// Routes and addresses share the interface summary's 40 lines: the shorter one shows
// whole, the longer one fills the rest, and two long ones get 20 each.
TEST_F(NetSnapshotFixture, RoutesAndAddressesEachKeepTheirShareOfTheSummary) {
  // Worked through: 60 routes and 3 addresses leave 40 - 3 = 37 lines for routes. 21 and 21 make
  // 42, and both are over half, so each loses one. 25 and 15 fill the 40 exactly and nothing is
  // cut.
  const struct {
    const char* name;
    int routes;
    int addresses;
    int shownRoutes;
    int shownAddresses;
  } cases[] = {
      {"many routes, few addresses", 60, 3, 37, 3},
      {"many addresses, few routes", 3, 60, 3, 37},
      {"both many", 60, 60, 20, 20},
      {"both just over half", 21, 21, 20, 20},
      {"both fit", 25, 15, 25, 15},
      {"no addresses", 60, 0, 40, 0},
      {"no routes", 0, 60, 0, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install({numbered("10.0.", c.routes, ".0/24 dev eth0"),
             numbered("2: eth0 inet 10.1.0.", c.addresses, "/24"), ""},
            false, std::nullopt, {});
    writeResolvConf("");
    std::vector<std::string> expected;
    for (int i = 1; i <= c.shownRoutes; ++i)
      expected.push_back("nwi: 10.0." + std::to_string(i) + ".0/24 dev eth0");
    for (int i = 1; i <= c.shownAddresses; ++i)
      expected.push_back("nwi: 2: eth0 inet 10.1.0." + std::to_string(i) + "/24");
    EXPECT_EQ(section(NetSnapshot::lines(), "nwi: "), expected);
  }
  fs::remove(resolvConf_);
}

TEST_F(NetSnapshotFixture, ResolvConfKeywordsOnly) {
  install({}, false, std::nullopt, {});
  // Near misses surround the four wanted keywords: a comment that mentions nameserver, the
  // unselected sortlist, and "nameservers", which shows that the whole first word must match and
  // not just its beginning.
  writeResolvConf(
      "# nameserver in a comment\nnameserver 192.0.2.1\nsearch a.example b.example\n"
      "domain example\noptions edns0 trust-ad\nsortlist 10.0.0.0\nnameservers 1.2.3.4\n\n");
  const auto dns = section(NetSnapshot::lines(), "dns: ");
  const std::vector<std::string> expected = {"dns: nameserver 192.0.2.1",
                                             "dns: search a.example b.example",
                                             "dns: domain example", "dns: options edns0 trust-ad"};
  EXPECT_EQ(dns, expected);
  fs::remove(resolvConf_);
}

TEST_F(NetSnapshotFixture, LogAsyncWritesTheHeadThenEveryLine) {
  install({"default via 192.0.2.1 dev eth0\n", "", ""}, false, std::nullopt, {"lo 127.0.0.1/8"});
  writeResolvConf("nameserver 192.0.2.1\n");
  // Two calls in a row, without waiting in between: their blocks must come out whole and in call
  // order, not interleaved.
  NetSnapshot::logAsync("stall");
  NetSnapshot::logAsync("second");
  // Two snapshots of a head and three lines each make 8; there is no path line, as the path is
  // nullopt. Waiting for them also keeps resolv.conf in place until both snapshots have read it.
  const auto log = waitForLog(8);
  const std::vector<std::string> expected = {
      "[Net] snapshot (stall)",
      "[Net] IPv4 addresses: lo 127.0.0.1/8",
      "[Net] nwi: default via 192.0.2.1 dev eth0",
      "[Net] dns: nameserver 192.0.2.1",
      "[Net] snapshot (second)",
      "[Net] IPv4 addresses: lo 127.0.0.1/8",
      "[Net] nwi: default via 192.0.2.1 dev eth0",
      "[Net] dns: nameserver 192.0.2.1",
  };
  EXPECT_EQ(log, expected);
  fs::remove(resolvConf_);
}

TEST(NetSnapshotPieces, OutputLinesAndPrefixLengths) {
  // Blanks, tabs and carriage returns are trimmed, lines left empty are dropped, and a last line
  // without a newline still counts.
  EXPECT_EQ(NetSnapshot::toolOutputLines("a\n\n \t b \t\r\n\nc"),
            (std::vector<std::string>{"a", "b", "c"}));
  // A byte that is not valid UTF-8 becomes the replacement character, and the rest of the line
  // survives.
  EXPECT_EQ(NetSnapshot::toolOutputLines("bad \xff byte\n"),
            (std::vector<std::string>{"bad \ufffd byte"}));
  EXPECT_EQ(NetSnapshot::prefixLength(0xFFFFFF00u), 24);
  EXPECT_EQ(NetSnapshot::prefixLength(0xFF000000u), 8);
  // A mask with a gap: the result is the number of set bits, 8 + 8 = 16, not the length of the
  // leading run, which would be 8.
  EXPECT_EQ(NetSnapshot::prefixLength(0xFF00FF00u), 16);
  EXPECT_EQ(NetSnapshot::prefixLength(0), 0);
  SnapshotPath none;
  none.reason = "noDefaultRoute";
  EXPECT_EQ(NetSnapshot::describePath(none),
            "unsatisfied reason=noDefaultRoute expensive=false constrained=false dns=false "
            "v4=false v6=false interfaces=[]");
}

// Reads the machine's real interfaces, so it looks for the loopback entry among whatever else is
// listed.
TEST(NetSnapshotSystem, LoopbackAddressIsListed) {
  const auto entries = NetSnapshot::ipv4Addresses();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "lo 127.0.0.1/8"), entries.end());
}

TEST(NetSnapshotSystem, HangingToolIsEndedAndItsLinesKept) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      // The child's own child keeps the pipe open: only ending the whole group ends the read.
      {"holds its output open", "echo first; echo; echo '  second  '; sleep 60 & sleep 60"},
      // Nothing left to read: only the time limit on the child itself ends the wait.
      {"closes its output", "echo first; echo; echo '  second  '; exec >&- 2>&-; sleep 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const auto lines = NetSnapshot::runTool("/bin/sh", {"-c", c.script});
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    // The bound follows the tool's own limit, with five seconds to spare for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0,
              NetSnapshot::toolLimit + std::chrono::seconds(5));
  }
  // A tool that cannot be started gives an empty list, the same as one that prints nothing.
  EXPECT_TRUE(NetSnapshot::runTool("/nonexistent/tool", {}).empty());
}

}  // namespace
}  // namespace velmora
