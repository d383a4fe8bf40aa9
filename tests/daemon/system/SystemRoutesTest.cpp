/*
 * Checks how SystemRoutes keeps its state file and the kernel's routes in step. install() first
 * restores any list left by an earlier run, then writes the new list and hands all routes to ip as
 * one batch on standard input. restoreStaleState() reads that list back, compares it with the
 * current table, deletes what still matches and removes the file. The fixture tests script ip's
 * answers through a fake runner; the last test runs the real tool in private namespaces.
 */
#include "daemon/system/SystemRoutes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/daemon/system/CommandFixture.h"
#include "tests/support/TestNamespaces.h"

namespace velmora {
namespace {

class SystemRoutesTest : public testsupport::CommandFixture {
 protected:
  // Declared before routes because members are initialised in declaration order and routes takes
  // this path.
  std::string statePath = dir.file("routes.json");
  SystemRoutes routes{statePath, log.logger(), commands.runner()};

  // The mode is set by chmod after writing because the umask would trim it at creation, and the
  // cases with 0664 and 0666 need those exact bits.
  void writeState(const std::string& text, mode_t mode = 0644) {
    std::ofstream(statePath) << text;
    chmod(statePath.c_str(), mode);
  }
  // Answers `ip -o -4 route show` with a route through `iface` for each listed net.
  void routesPointAt(const std::vector<std::string>& nets, const std::string& iface) {
    // Only the five-part command ending in "show" gets a table; other commands succeed with no
    // output. The table is fixed, so a delete does not change it. The lists are captured by value
    // because the answer outlives this call.
    commands.answer = [nets, iface](const std::vector<std::string>& argv) {
      std::string table;
      if (argv.size() == 5 && argv[4] == "show") {
        for (const auto& n : nets) table += n + " dev " + iface + " scope link \n";
      }
      return CommandResult{0, table, "", ""};
    };
  }
};

TEST_F(SystemRoutesTest, ListsEveryRouteInTheStateFileBeforeTheOneBatch) {
  std::vector<std::string> stateAtAdd;
  // The hook runs before the answer, so it sees the file as it stands when ip is about to start.
  // The routes must be listed by then: a crash during the batch would otherwise leave routes that
  // no later run knows to delete.
  commands.onCommand = [&](const std::vector<std::string>&) {
    stateAtAdd.push_back(slurp(statePath));
  };
  ASSERT_TRUE(routes.install({{"0.0.0.0/1", "utun4"}, {"128.0.0.0/1", "utun4"}}).ok());
  EXPECT_THAT(commands.lines(), ElementsAre("-batch -"));
  EXPECT_EQ(commands.lastInput(),
            "route add 0.0.0.0/1 dev utun4\nroute add 128.0.0.0/1 dev utun4\n");
  EXPECT_THAT(stateAtAdd, ElementsAre(R"([{"iface":"utun4","net":"0.0.0.0/1"},)"
                                      R"({"iface":"utun4","net":"128.0.0.0/1"}])"));
  EXPECT_THAT(log.snapshot(), ElementsAre("route add 0.0.0.0/1 → utun4 exit=0",
                                          "route add 128.0.0.0/1 → utun4 exit=0"));
  struct stat st {};
  ASSERT_EQ(stat(statePath.c_str(), &st), 0);
  // Restoring ignores a list that group or others can write to, so the file must be created with a
  // mode that its own reader accepts.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// ip stops a batch at the first command that fails and names its line.
TEST_F(SystemRoutesTest, AFailedAddLeavesOnlyTheInstalledRoutesListed) {
  commands.answer = [](const std::vector<std::string>&) {
    return CommandResult{1, "", "", "RTNETLINK answers: File exists\nCommand failed -:2\n"};
  };
  const auto r =
      routes.install({{"0.0.0.0/1", "utun4"}, {"128.0.0.0/1", "utun4"}, {"10.0.0.0/8", "utun4"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().domain, "VelmoraDaemon.Routes");
  EXPECT_EQ(r.error().description, "Cannot install route 128.0.0.0/1 (exit 1).");
  EXPECT_EQ(slurp(statePath), R"([{"iface":"utun4","net":"0.0.0.0/1"}])");
  EXPECT_THAT(log.snapshot(), ElementsAre("route add 0.0.0.0/1 → utun4 exit=0",
                                          "route add 128.0.0.0/1 → utun4 exit=1"));
  // Without such a message there is no line number, and the result is empty rather than a guess.
  EXPECT_EQ(failedBatchLine("x\nCommand failed -:12\n"), 12u);
  EXPECT_EQ(failedBatchLine("Cannot find device"), std::nullopt);
}

TEST_F(SystemRoutesTest, HostBitsAreMaskedBeforeTheAdd) {
  ASSERT_TRUE(routes.install({{"10.1.2.3/8", "utun0"}, {"192.168.7.9/32", "utun0"}}).ok());
  EXPECT_EQ(commands.lastInput(),
            "route add 10.0.0.0/8 dev utun0\nroute add 192.168.7.9/32 dev utun0\n");
  // Prefix 0 is the edge case: shifting a 32-bit value by 32 is undefined in C++, so the mask
  // cannot come from a plain shift. For /12 the second octet keeps its upper four bits, so 31
  // becomes 16.
  EXPECT_EQ(maskedIPv4Network("255.255.255.255/0"), "0.0.0.0/0");
  EXPECT_EQ(maskedIPv4Network("172.31.255.1/12"), "172.16.0.0/12");
}

TEST_F(SystemRoutesTest, RefusesABadNetworkBeforeAnyChange) {
  // A word that ip would read as an option, a prefix above 32, and an address with no prefix. A
  // good route comes first each time, so the test fails if routes are applied while the list is
  // still being checked.
  for (const char* bad : {"-net", "10.0.0.0/33", "10.0.0.0"}) {
    const auto r = routes.install({{"0.0.0.0/1", "utun0"}, {bad, "utun0"}});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().description.find(bad), std::string::npos);
  }
  EXPECT_TRUE(commands.lines().empty());
  EXPECT_FALSE(exists(statePath));
}

TEST_F(SystemRoutesTest, AStateFileThatCannotBeWrittenStopsTheInstall) {
  // The folder does not exist, so the file cannot be created. Adding routes anyway would leave
  // them with no record for a later clean-up.
  SystemRoutes unwritable(dir.file("missing-folder/routes.json"), log.logger(), commands.runner());
  const auto r = unwritable.install({{"0.0.0.0/1", "utun0"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().description, "Cannot persist tunnel route state.");
  EXPECT_TRUE(commands.lines().empty());
  ASSERT_EQ(log.snapshot().size(), 1u);
  // rfind with start 0 matches only at the beginning, so this tests the prefix and leaves the
  // system's error text open.
  EXPECT_EQ(log.snapshot()[0].rfind(
                "ERROR: state write to " + dir.file("missing-folder/routes.json") + " failed: ", 0),
            0u);
}

TEST_F(SystemRoutesTest, RestoreDeletesOnlyRoutesStillOnTheirInterface) {
  writeState(R"([{"net":"0.0.0.0/1","iface":"utun4"},{"net":"128.0.0.0/1","iface":"utun4"}])");
  // Only the second route is in the table, so only that one is deleted. The final log line still
  // says 2, as it counts the listed routes, not the deleted ones.
  routesPointAt({"128.0.0.0/1"}, "utun4");
  routes.restoreStaleState();
  // With -force ip carries on after a delete that fails, so one vanished route does not keep the
  // rest. The batch of adds runs without it and stops at the first failure.
  EXPECT_THAT(commands.lines(), ElementsAre("-o -4 route show", "-force -batch -"));
  EXPECT_EQ(commands.lastInput(), "route del 128.0.0.0/1 dev utun4\n");
  EXPECT_THAT(log.snapshot(),
              ElementsAre("route delete 128.0.0.0/1 → exit=0", "restored 2 route(s) from state"));
  EXPECT_FALSE(exists(statePath));
}

TEST_F(SystemRoutesTest, ARouteNowOnAnotherInterfaceIsLeftAlone) {
  writeState(R"([{"net":"0.0.0.0/1","iface":"utun4"}])");
  // utun40 begins with utun4, so comparing by prefix would delete a route that belongs to another
  // interface. With nothing left to delete, no batch is run.
  routesPointAt({"0.0.0.0/1"}, "utun40");
  routes.restoreStaleState();
  EXPECT_THAT(commands.lines(), ElementsAre("-o -4 route show"));
  EXPECT_THAT(log.snapshot(), ElementsAre("restored 1 route(s) from state"));
}

TEST_F(SystemRoutesTest, InstallOverAStaleStateRestoresItFirst) {
  writeState(R"([{"net":"10.0.0.0/8","iface":"utun1"}])");
  routesPointAt({"10.0.0.0/8"}, "utun1");
  ASSERT_TRUE(routes.install({{"0.0.0.0/1", "utun2"}}).ok());
  EXPECT_THAT(commands.lines(), ElementsAre("-o -4 route show", "-force -batch -", "-batch -"));
  EXPECT_EQ(log.snapshot().front(), "stale route state detected, restoring before fresh install");
  EXPECT_EQ(slurp(statePath), R"([{"iface":"utun2","net":"0.0.0.0/1"}])");
}

struct BadStateCase {
  const char* name;
  const char* text;
  mode_t mode;
};

void PrintTo(const BadStateCase& c, std::ostream* os) {
  *os << c.name;
}

class SystemRoutesBadState : public SystemRoutesTest,
                             public testing::WithParamInterface<BadStateCase> {};

TEST_P(SystemRoutesBadState, DeletesNothingAndLogsNothing) {
  writeState(GetParam().text, GetParam().mode);
  // The table holds the route the cases name, so a list accepted by mistake would show up as a
  // command.
  routesPointAt({"0.0.0.0/1", "-net"}, "utun4");
  routes.restoreStaleState();
  // Not even the table is read: the file is rejected before any command, yet it is still removed
  // so that the next start does not meet it again.
  EXPECT_TRUE(commands.lines().empty());
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_FALSE(exists(statePath));
}

// The first three cases have an acceptable mode and fail on their content. The last two have valid
// content and fail only on the write bits for group or others.
INSTANTIATE_TEST_SUITE_P(
    States, SystemRoutesBadState,
    testing::Values(
        BadStateCase{"NotJson", "route add", 0644},
        BadStateCase{"NotAList", R"({"net":"0.0.0.0/1","iface":"utun4"})", 0644},
        BadStateCase{"MissingIface", R"([{"net":"0.0.0.0/1"}])", 0644},
        BadStateCase{"WritableByOthers", R"([{"net":"0.0.0.0/1","iface":"utun4"}])", 0666},
        BadStateCase{"WritableByGroup", R"([{"net":"0.0.0.0/1","iface":"utun4"}])", 0664}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemRoutesTest, AListedBadNetworkIsNeverHandedToIp) {
  writeState(R"([{"net":"-net","iface":"utun4"}])");
  // The table offers the same text as a match, so it is the check of the network itself that has
  // to stop it.
  routesPointAt({"-net"}, "utun4");
  routes.restoreStaleState();
  EXPECT_TRUE(commands.lines().empty());
}

TEST_F(SystemRoutesTest, ALinkAtTheStatePathIsRemovedAndItsTargetKept) {
  const std::string target = dir.file("target.json");
  std::ofstream(target) << R"([{"net":"0.0.0.0/1","iface":"utun4"}])";
  ASSERT_EQ(symlink(target.c_str(), statePath.c_str()), 0);
  routesPointAt({"0.0.0.0/1"}, "utun4");
  routes.restoreStaleState();
  EXPECT_TRUE(commands.lines().empty());
  // The target still exists, so this can only be false because the link itself is gone.
  EXPECT_FALSE(exists(statePath));
  EXPECT_EQ(slurp(target), R"([{"net":"0.0.0.0/1","iface":"utun4"}])");
}

TEST_F(SystemRoutesTest, AStateFileOfAnotherUserIsRemovedUntrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user; skipped";
  writeState(R"([{"net":"0.0.0.0/1","iface":"utun4"}])");
  // The text is valid and the mode stays 0644, so ownership alone decides here.
  ASSERT_EQ(chown(statePath.c_str(), 65534, 65534), 0);
  routesPointAt({"0.0.0.0/1"}, "utun4");
  routes.restoreStaleState();
  EXPECT_TRUE(commands.lines().empty());
  EXPECT_FALSE(exists(statePath));
}

// The real ip tool against a veth link in a private namespace.
TEST(SystemRoutesRoot, InstallsAndRestoresRealRoutes) {
  // Must come before the first ip command, so that the links and routes below are made in
  // namespaces of the test's own.
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  const std::string ip = testsupport::ipTool();
  ASSERT_TRUE(
      testsupport::run({ip, "link", "add", "utun9", "type", "veth", "peer", "name", "utun9p"}));
  // Both ends are brought up: the kernel refuses routes through a link that is down, and a veth
  // end has carrier only while its peer is up.
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "utun9p", "up"}));
  ASSERT_TRUE(testsupport::run({ip, "link", "set", "utun9", "up"}));
  LogLines log;
  const std::string statePath = "/run/velmora-test-routes.json";
  // No runner is passed, so the class uses its default one and the commands really run.
  SystemRoutes routes(statePath, log.logger());
  ASSERT_TRUE(
      routes.install({{"0.0.0.0/1", "utun9"}, {"128.0.0.0/1", "utun9"}, {"10.9.9.9/8", "utun9"}})
          .ok());
  EXPECT_EQ(routes.routesInTable().count({"10.0.0.0/8", "utun9"}), 1u);
  EXPECT_TRUE(routes.routeUsesInterface("0.0.0.0/1", "utun9"));
  EXPECT_TRUE(routes.routeUsesInterface("10.0.0.0/8", "utun9"));
  EXPECT_FALSE(routes.routeUsesInterface("0.0.0.0/1", "utun"));
  // The same route is still in the table, so a plain add would fail with "File exists".
  const auto again = routes.install({{"0.0.0.0/1", "utun9"}});
  EXPECT_TRUE(again.ok()) << "the stale state is restored before the fresh install";
  routes.restoreStaleState();
  std::string out;
  ASSERT_TRUE(testsupport::run({ip, "-4", "route", "show", "dev", "utun9"}, &out));
  // The link was given no IPv4 address, so the kernel adds no route of its own and the list can be
  // truly empty.
  EXPECT_EQ(out, "");
  EXPECT_FALSE(exists(statePath));

  // Many scoped routes, host routes among them: all in, all out, in one run each way.
  std::vector<SystemRoutes::Route> many;
  for (int i = 0; i < 2000; ++i) {
    many.push_back({"10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/" +
                        (i % 2 ? "24" : "32"),
                    "utun9"});
  }
  ASSERT_TRUE(routes.install(many).ok());
  EXPECT_EQ(routes.routesInTable().size(), many.size());
  routes.restoreStaleState();
  ASSERT_TRUE(testsupport::run({ip, "-4", "route", "show", "dev", "utun9"}, &out));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace velmora
