// The pure rules of the diagnostics: tunnel lines, the cellular word, the conflict
// advice, the summary and the report.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/health/Diagnostics.h"
#include "app/health/DiagnosticsSources.h"

namespace velmora {
namespace {

using State = DiagnosticStep::State;
using Lines = std::vector<std::string>;

TEST(DiagnosticsRules, OtherTunnelLines) {
  struct Case {
    Lines lines;
    // Empty when there is no device of the daemon's own. No name is then excluded, so the third
    // case keeps utun5 as a foreign tunnel.
    std::string own;
    Lines expected;
  };
  const Case cases[] = {
      {{"lo 127.0.0.1/8", "eth0 192.168.1.20/24"}, "utun7", {}},
      // The daemon's own device, by name and by its address.
      {{"utun7 10.255.0.1/32", "utun3 10.255.0.1/32"}, "utun7", {}},
      {{"utun5 10.0.0.9/32", "wg0 10.8.0.2/24", "tun0 10.9.0.1/24"},
       "",
       {"utun5 10.0.0.9/32", "wg0 10.8.0.2/24", "tun0 10.9.0.1/24"}},
      {{"ppp0 10.64.1.2/32", "tap1 10.1.1.1/24", "ipsec0 172.16.0.2/32", "vti0 10.3.0.1/30",
        "tailscale0 100.101.1.2/32", "ztabcdef 10.147.17.3/24", "nordlynx 10.5.0.2/16"},
       "utun7",
       {"ppp0 10.64.1.2/32", "tap1 10.1.1.1/24", "ipsec0 172.16.0.2/32", "vti0 10.3.0.1/30",
        "tailscale0 100.101.1.2/32", "ztabcdef 10.147.17.3/24", "nordlynx 10.5.0.2/16"}},
      // The first word decides, after blanks are dropped; a tunnel name later in the line
      // does not count.
      {{"  wg1   10.7.0.1/24", "eth0 wg0", "", "docker0 172.17.0.1/16", "virbr0 10.0.0.1/24"},
       "utun7",
       {"  wg1   10.7.0.1/24"}},
      // A line that carries the daemon's address only as a prefix of another one is kept.
      {{"tun1 10.255.0.10/32"}, "utun7", {"tun1 10.255.0.10/32"}},
  };
  for (const auto& c : cases) {
    // The cases have no names, so the input lines are printed to show which one failed.
    EXPECT_EQ(Diagnostics::otherTunnelLines(c.lines, c.own), c.expected)
        << ::testing::PrintToString(c.lines);
  }
}

// The answer has three values. Exactly "cell=up" gives true, any other text after "cell=" gives
// false, and a line with no word that begins with "cell=" gives nullopt. So "cell=UP" and "cell="
// are false, while "xcell=down" says nothing. The difference matters to the link step, which warns
// on false but not on nullopt.
TEST(DiagnosticsRules, CellularFlag) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {"QX-PROBE v1 cell=up", true},
      {"QX-PROBE v1 cell=down", false},
      {"QX-PROBE   cell=up  wifi=off", true},
      {"QX-PROBE cell=UP", false},
      {"QX-PROBE cell=", false},
      {"QX-PROBE cell=upx", false},
      {"QX-PROBE cell=down cell=up", false},  // the first such word decides
      {"QX-PROBE v1", std::nullopt},
      {"QX-PROBE xcell=down", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(Diagnostics::cellularFlag(line), expected) << line;
  }
}

// The order of the rules matters: "vpnInactive" wins even when other tunnels are listed, then
// listed tunnels are named, and the general text is left for when there is neither.
TEST(DiagnosticsRules, ConflictAdvice) {
  const std::string onDemand =
      "The system is waiting for a VPN that is set to connect on demand, and blocks other "
      "traffic until it does. Turn that VPN off (the desktop's network settings), then connect "
      "again.";
  EXPECT_EQ(Diagnostics::conflictAdvice("vpnInactive", {}), onDemand);
  // The tunnel line must not change the text here: the on-demand VPN is what blocks the traffic,
  // so it is the one to turn off.
  EXPECT_EQ(Diagnostics::conflictAdvice("vpnInactive", {"utun5 10.0.0.9/32"}), onDemand);
  EXPECT_EQ(Diagnostics::conflictAdvice("", {}),
            "The system reports this computer as offline while Velmora is connected. This is "
            "usually another VPN, firewall or web-protection tool. Turn it off (the desktop's "
            "network settings), then connect again.");
  // With any listed tunnel and a reason other than "vpnInactive", the lines are joined with ", "
  // and put in the parentheses as they are.
  EXPECT_EQ(Diagnostics::conflictAdvice("noRoute", {"utun5 10.0.0.9/32", "wg0 10.8.0.2/24"}),
            "Another VPN or network filter is active on this computer (utun5 10.0.0.9/32, wg0 "
            "10.8.0.2/24). Two tools cannot both take over this computer's traffic. Turn the "
            "other one off, then connect again.");
}

// Builds a step in the given state and takes its title from initialSteps(), so a test names a step
// by its key alone and cannot drift from the real titles.
DiagnosticStep step(const std::string& id, State state, std::string detail = "",
                    std::string advice = "") {
  for (auto s : DiagnosticStep::initialSteps()) {
    if (s.id == id) return {s.id, s.title, state, std::move(detail), std::move(advice)};
  }
  // ADD_FAILURE marks the test failed but lets it go on. The fatal gtest macros return without a
  // value, so they cannot be used in a function that returns one.
  ADD_FAILURE() << "no step " << id;
  return {};
}

// The starting point for the summary cases: a finished run with no failure, warning or skip, which
// single steps are then changed in.
std::vector<DiagnosticStep> allPassed() {
  auto steps = DiagnosticStep::initialSteps();
  for (auto& s : steps) {
    s.state = State::passed;
    s.detail = "ok";
  }
  return steps;
}

// `steps` with each given step in the place of the one with its key.
std::vector<DiagnosticStep> with(std::vector<DiagnosticStep> steps,
                                 const std::vector<DiagnosticStep>& changes) {
  // `steps` was passed by value, so the caller's list stays as it was. Replacing in place keeps
  // the order, which decides which failure the summary picks. An unknown key fails the test and is
  // passed over, since writing through end() would be undefined.
  for (const auto& change : changes) {
    const auto it =
        std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == change.id; });
    if (it == steps.end()) {
      ADD_FAILURE() << "no step " << change.id;
      continue;
    }
    *it = change;
  }
  return steps;
}

// Every step passed, and every step after `id` skipped with `detail`.
std::vector<DiagnosticStep> skippedAfter(const std::string& id, const std::string& detail) {
  auto steps = allPassed();
  auto it = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.id == id; });
  if (it == steps.end()) ADD_FAILURE() << "no step " << id;
  // The iterator moves on before the first write, so the step `id` itself stays passed. For
  // "network" that leaves service and network passed and skips everything from port on. The first
  // test keeps an unknown key from stepping beyond end().
  while (it != steps.end() && ++it != steps.end()) {
    it->state = State::skipped;
    it->detail = detail;
  }
  return steps;
}

// The summary picks one message by rank: the first failed step, then a run cut short because
// nothing is connected, then a warning, then the all-good text.
TEST(DiagnosticsRules, Summary) {
  const std::string notConnected =
      "Velmora is not connected, so only the first checks ran. Click Connect, wait until it "
      "says connected, then run this again.";
  struct Case {
    std::string name;
    std::vector<DiagnosticStep> steps;
    std::string expected;
  };
  const std::string good =
      "Everything works: this computer's traffic is going out through your iPhone's cellular "
      "connection.";
  // A failed step without advice falls back to its title and detail, "Name lookups: FAIL dns-proxy
  // 5ms", even though the later internet step has advice: list order wins. A warning without
  // advice falls back to its detail alone. A skipped port step by itself does not count as a run
  // cut short.
  const Case cases[] = {
      {"AllPassed", allPassed(), good},
      {"FailedBeatsSkipped",
       with(allPassed(), {step("link", State::failed, "waiting for the iPhone", "Plug it in."),
                          step("cellular", State::skipped, "needs the iPhone connection")}),
       "Plug it in."},
      {"FailedWithoutAdvice",
       with(allPassed(), {step("dns", State::failed, "FAIL dns-proxy 5ms"),
                          step("internet", State::failed, "later", "Later advice.")}),
       "Name lookups: FAIL dns-proxy 5ms"},
      {"NotForwarding", skippedAfter("network", "not connected"), notConnected},
      {"PlainForwardingHasNoPortStep",
       with(allPassed(), {step("port", State::skipped, "not used by this connection type")}), good},
      {"Warning",
       with(allPassed(),
            {step("network", State::warning, "online; other tunnel: wg0", "Turn wg0 off.")}),
       "Everything works. One thing to know: Turn wg0 off."},
      {"WarningWithoutAdvice", with(allPassed(), {step("link", State::warning, "slow answer")}),
       "Everything works. One thing to know: slow answer"},
      {"SkippedBeatsWarning",
       with(skippedAfter("network", "not connected"),
            {step("network", State::warning, "offline", "Fine.")}),
       notConnected},
  };
  for (const auto& c : cases) EXPECT_EQ(Diagnostics::makeSummary(c.steps), c.expected) << c.name;
}

// The text is compared as a whole, so any change in wording, spacing or numbering shows here.
// Numbers follow the position in the given list, advice is left out, and a step without a detail,
// like the pending one, gets no dash after its title.
TEST(DiagnosticsRules, GoldenReport) {
  // The report writes what it is given: these four steps stand for the eight of a run.
  const std::vector<DiagnosticStep> steps{
      step("service", State::passed, "running, tunnel utun7, DNS on"),
      step("port", State::skipped, "not used by this connection type"),
      step("link", State::warning,
           "the iPhone answered in 12 ms, but it reports no cellular connection",
           "never in the report"),
      step("internet", State::pending),
  };
  // isForwarding is printed as "connecting" and transportReady as "iPhone in". They are given
  // different values so that a swap of the two would be noticed.
  DiagnosticsModelValues model;
  model.transportMode = "usb";
  model.isForwarding = true;
  model.transportReady = false;
  // Built from sys_days, so the time is UTC whatever the machine's time zone. The 678 ms must be
  // cut off: the report says 03:04:05Z.
  const auto when = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                    std::chrono::minutes(4) + std::chrono::seconds(5) +
                    std::chrono::milliseconds(678);
  const auto header = Diagnostics::reportHeader(
      "1.4.2", "77", "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))", model, when);
  // Snapshot lines are indented by two blanks, and the report ends without a line break after the
  // last one.
  const std::string report = Diagnostics::makeReport(
      steps, "Everything works.", header,
      {"default path: satisfied interfaces=[eth0(wired)]", "IPv4 addresses: lo 127.0.0.1/8"});
  EXPECT_EQ(report,
            "Velmora Connect diagnostics\n"
            "Velmora Connect 1.4.2 (77), Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))\n"
            "Connection type: usb, connecting: true, iPhone in: false\n"
            "Time: 2026-01-02T03:04:05Z\n"
            "\n"
            "Result: Everything works.\n"
            "\n"
            "1. [PASSED] Velmora background service \u2014 running, tunnel utun7, DNS on\n"
            "2. [SKIPPED] Velmora's local port \u2014 not used by this connection type\n"
            "3. [WARNING] Connection to the iPhone \u2014 the iPhone answered in 12 ms, but it "
            "reports no cellular connection\n"
            "4. [PENDING] Websites through Velmora\n"
            "\n"
            "Network snapshot:\n"
            "  default path: satisfied interfaces=[eth0(wired)]\n"
            "  IPv4 addresses: lo 127.0.0.1/8");
}

// Both a missing and an empty version print as "?". The default model values give usbMux and two
// false flags, and the zero time point prints as the start of 1970.
TEST(DiagnosticsRules, HeaderWithoutVersionsAndEmptySnapshot) {
  const auto header = Diagnostics::reportHeader(std::nullopt, "", "Linux 6.1", {},
                                                std::chrono::system_clock::time_point{});
  EXPECT_EQ(header, (Lines{"Velmora Connect ? (?), Linux 6.1",
                           "Connection type: usbMux, connecting: false, iPhone in: false",
                           "Time: 1970-01-01T00:00:00Z"}));
  const std::string report = Diagnostics::makeReport({}, "s", header, {});
  // With no snapshot lines the heading stays and is the very end of the report, with no line break
  // after it.
  EXPECT_TRUE(report.ends_with("\n\nNetwork snapshot:")) << report;
}

TEST(DiagnosticsRules, HideSecrets) {
  // Every occurrence is replaced, not just the first. The empty secret must be passed over: an
  // empty string is found at every position, so replacing it would spoil the text.
  EXPECT_EQ(Diagnostics::hideSecrets("a k=SECRET b SECRET", {"SECRET", ""}),
            "a k=[hidden] b [hidden]");
  EXPECT_EQ(Diagnostics::hideSecrets("nothing here", {"SECRET"}), "nothing here");
  // A secret that holds the replacement text does not loop.
  EXPECT_EQ(Diagnostics::hideSecrets("x[hidden]x", {"[hidden]"}), "x[hidden]x");
}

// Two spellings of each state: the lower-case one, which the run tests compare and print, and the
// upper-case one, which the report puts in brackets.
TEST(DiagnosticsRules, StateNames) {
  struct Case {
    State state;
    std::string name;
    std::string upper;
  };
  const Case cases[] = {
      {State::pending, "pending", "PENDING"}, {State::running, "running", "RUNNING"},
      {State::passed, "passed", "PASSED"},    {State::warning, "warning", "WARNING"},
      {State::failed, "failed", "FAILED"},    {State::skipped, "skipped", "SKIPPED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toString(c.state), c.name);
    EXPECT_EQ(upperName(c.state), c.upper);
  }
}

// The token is hidden on its own as well as inside the code, because an error text may quote just
// the token. It is the value after "k=", up to the next ";" or the end of the code. No code gives
// an empty list.
TEST(DiagnosticsRules, PairingSecretsAreTheCodeAndItsToken) {
  EXPECT_EQ(pairingSecrets(""), Lines{});
  EXPECT_EQ(pairingSecrets("velmora-hotspot:1;t=5000;u=5001;k=abcdefghijklmnopqrstuv;a=10.0.0.2"),
            (Lines{"velmora-hotspot:1;t=5000;u=5001;k=abcdefghijklmnopqrstuv;a=10.0.0.2",
                   "abcdefghijklmnopqrstuv"}));
  // Here "k=" is the last field, so the token ends with the text and not at a ";".
  EXPECT_EQ(pairingSecrets("velmora-hotspot:1;k=tok"), (Lines{"velmora-hotspot:1;k=tok", "tok"}));
}

}  // namespace
}  // namespace velmora
