// The session resources against a real TUN device, ip and resolv.conf, as root
// in private network and mount namespaces.
#include "daemon/DaemonTunnelResources.h"

#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Process.h"
#include "tests/daemon/LogCapture.h"
#include "tests/daemon/TestFiles.h"
#include "tests/support/TestNamespaces.h"

namespace velmora {
namespace {

using testsupport::exists;
using testsupport::slurp;

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Only the captured output comes back, not the exit status, so a failed call shows as text in
// which a HasSubstr check finds nothing.
std::string ipOut(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::ipTool()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv).out;
}

class ResourcesTest : public testing::Test {
 protected:
  // Made once the namespaces are entered: it creates a folder in the private /tmp.
  std::unique_ptr<testsupport::LogCapture> log;

  void enter() { log = std::make_unique<testsupport::LogCapture>(); }
  std::vector<std::string> logged() { return log->lines(); }
  // Points the tuning at a path in the private /tmp: a test sets its tuning by writing that file,
  // and a test that writes none runs on the defaults.
  static DaemonResourceSettings settings() {
    DaemonResourceSettings s;
    s.tuningPath = "/tmp/tuning.conf";
    return s;
  }
};

// One tuning file and what must follow from it. nullopt means that no file exists at all, which is
// not the same as an empty one; the MTU is checked both on the link and in the engine's
// configuration.
struct TuningCase {
  const char* name;
  std::optional<std::string> tuningFile;
  std::vector<std::string> tuningLines;
  int mtu;
  std::string leakLine;
};

// GoogleTest finds this through argument-dependent lookup and prints the case's name in a failure
// instead of the raw bytes of the struct.
void PrintTo(const TuningCase& c, std::ostream* os) {
  *os << c.name;
}

class ResourcesPrepare : public ResourcesTest, public testing::WithParamInterface<TuningCase> {};

TEST_P(ResourcesPrepare, ConfiguresTheLinkAndTheEngineFromTheTuning) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  enter();
  // The temporary stream is closed at the end of the statement, so the whole text is on disk
  // before the resources are built.
  if (GetParam().tuningFile) std::ofstream("/tmp/tuning.conf") << *GetParam().tuningFile;
  DaemonTunnelResources resources(DaemonConfig{true, 1082, {}, true}, settings());
  EXPECT_EQ(resources.interfaceName(), std::nullopt);
  const auto prepared = resources.prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().description;
  const std::string name = resources.interfaceName().value_or("");
  // With position 0, rfind can match only at the start: "utun3" gives 0, while "tun0" gives npos
  // and stops the test before the name is used.
  ASSERT_EQ(name.rfind("utun", 0), 0u);

  const std::string link = ipOut({"-o", "link", "show", "dev", name});
  // The trailing space ends the number, so an expected 1500 does not match a link with 15000.
  EXPECT_THAT(link, HasSubstr("mtu " + std::to_string(GetParam().mtu) + " "));
  EXPECT_THAT(link, HasSubstr("qlen 5000"));
  // The comma ties the match to the flag UP itself; LOWER_UP in the same list has an underscore
  // there and does not count.
  EXPECT_THAT(link, HasSubstr(",UP"));
  EXPECT_THAT(ipOut({"-o", "-4", "addr", "show", "dev", name}),
              HasSubstr("inet 10.255.0.1 peer 10.255.0.2/32"));
  // Only the name and the MTU are filled in, so in both cases the rest of the file has to hold the
  // default values.
  EngineConfigValues expected;
  expected.interfaceName = name;
  expected.mtu = GetParam().mtu;
  EXPECT_EQ(slurp(engineConfigPath), engineConfigText(expected));

  // One promise carries both outcomes, nullopt for ready and the message for a failure. Exactly
  // one callback may fire, since a second set_value would throw.
  std::promise<std::optional<std::string>> dns;
  resources.startDNS([&] { dns.set_value(std::nullopt); },
                     [&](const std::string& t) { dns.set_value(t); });
  ASSERT_EQ(dns.get_future().get(), std::nullopt);
  // Other log lines are dropped but the order is kept, so the comparison covers order and number:
  // two lines without a file, four with the overrides.
  std::vector<std::string> tuningAndLeak;
  for (const auto& l : logged())
    if (l.rfind("[tuning] ", 0) == 0 || l.rfind("[dns] IPv6", 0) == 0) tuningAndLeak.push_back(l);
  std::vector<std::string> want = GetParam().tuningLines;
  want.push_back(GetParam().leakLine);
  EXPECT_EQ(tuningAndLeak, want);

  ASSERT_TRUE(resources.installDNS().ok());
  EXPECT_THAT(slurp("/etc/resolv.conf"), HasSubstr("\nnameserver 127.0.0.1\n"));
  resources.removeDNS();
  resources.stopDNSProxy();
  EXPECT_EQ(slurp("/etc/resolv.conf"), "nameserver 192.0.2.53\n");
  resources.teardown();
  EXPECT_EQ(resources.interfaceName(), std::nullopt);
  // The name saved earlier is needed here, because teardown() has already cleared the one the
  // resources report.
  EXPECT_THAT(ipOut({"-o", "link", "show"}), Not(HasSubstr(name)));
}

const std::string defaultsLine =
    "[tuning] effective: mtu=1500 tcp-buffer-size=65536 max-session-count=4096 filter-aaaa=1 "
    "filter-https-rr=0";

// The second file covers spaces around the equals sign, a comment after a value and an unknown
// key. The unknown key gets a warning and stays out of the overrides line, while the two sizes the
// file leaves out keep 65536 and 4096 in the effective line.
INSTANTIATE_TEST_SUITE_P(
    Tuning, ResourcesPrepare,
    testing::Values(
        TuningCase{"NoFile",
                   std::nullopt,
                   {defaultsLine},
                   1500,
                   "[dns] IPv6 leak protection: AAAA filtered, HTTPS/SVCB served"},
        TuningCase{
            "Overrides",
            "mtu = 1400\nfilter-aaaa=0\nfilter-https-rr=1 # both\nbogus=1\n",
            {"[tuning] overrides from /tmp/tuning.conf: mtu=1400 filter-aaaa=0 filter-https-rr=1",
             "[tuning] WARN ignored — unknown key: bogus",
             "[tuning] effective: mtu=1400 tcp-buffer-size=65536 max-session-count=4096 "
             "filter-aaaa=0 "
             "filter-https-rr=1"},
            1400,
            "[dns] IPv6 leak protection: AAAA served, HTTPS/SVCB filtered"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourcesTest, ScopedRoutesReplaceTheTwoHalves) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  enter();
  // The scope is given with host bits set; a /8 keeps only the first octet, so the route is
  // expected with the other three at zero.
  DaemonTunnelResources resources(DaemonConfig{true, 1082, {"10.1.2.3/8"}, false}, settings());
  ASSERT_TRUE(resources.prepare().ok());
  const std::string name = *resources.interfaceName();
  ASSERT_TRUE(resources.installRoutes().ok());
  const std::string routes = ipOut({"-o", "-4", "route", "show"});
  EXPECT_THAT(routes, HasSubstr("10.0.0.0/8 dev " + name));
  EXPECT_THAT(routes, Not(HasSubstr("0.0.0.0/1")));
  // Restoring comes before teardown() on purpose: Linux drops a device's routes along with the
  // device, and the check below would then prove nothing about the restore.
  resources.restoreRoutes();
  EXPECT_THAT(ipOut({"-o", "-4", "route", "show"}), Not(HasSubstr("10.0.0.0/8")));
  resources.teardown();
}

TEST_F(ResourcesTest, InstallsNeedTheInterfaceAndAListeningProxy) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  enter();
  DaemonTunnelResources resources(DaemonConfig{true, 1082, {}, true}, settings());
  EXPECT_EQ(resources.installRoutes().error().description, "Missing tunnel interface.");
  EXPECT_EQ(resources.installDNS().error().description, "Missing tunnel interface.");
  ASSERT_TRUE(resources.prepare().ok());
  // The same call failed on the interface before prepare(), so the interface is checked first and
  // the proxy second.
  EXPECT_EQ(resources.installDNS().error().description, "DNS proxy is not listening.");
  resources.removeDNS();  // harmless with nothing installed
  resources.restoreRoutes();
  resources.stopDNSProxy();
  resources.teardown();
}

TEST_F(ResourcesTest, AnEngineThatCannotStartExitsWithoutReady) {
  VELMORA_ENTER_PRIVATE_NAMESPACES();
  enter();
  DaemonTunnelResources resources(DaemonConfig{true, 1082, {}, false}, settings());
  ASSERT_TRUE(resources.prepare().ok());
  // prepare() writes a valid configuration to this path, so the broken one has to go in after it
  // and before the engine starts.
  std::ofstream(engineConfigPath, std::ios::trunc) << "tunnel: [unclosed\n";
  std::atomic<bool> ready{false};
  std::promise<int32_t> exit;
  resources.startEngine([&] { ready = true; }, [&](int32_t code) { exit.set_value(code); });
  auto code = exit.get_future();
  ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code.get(), -1);
  EXPECT_FALSE(ready.load());
  EXPECT_THAT(logged(), Contains("HEV worker exited: -1"));
  resources.teardown();
}

}  // namespace
}  // namespace velmora
