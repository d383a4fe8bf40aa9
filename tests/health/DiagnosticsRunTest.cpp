// Whole diagnostics runs under the manual clock, one scripted fault per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/health/DiagnosticsFakes.h"
#include "tests/support/UserText.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::DiagnosticsWorld;
using testing::stepIn;
using State = DiagnosticStep::State;

// What a scenario checks of one step. The title is left to TheWholeListInOrder, and advice is
// checked through the summary and by whether it is there at all.
struct Expected {
  std::string id;
  State state;
  std::string detail;
};

// The whole list, the one place that names every step: its key, its title and, on a
// healthy connection, what it finds, in the order the user sees them.
struct Row {
  std::string id;
  std::string title;
  std::string healthyDetail;
};

// The details follow from the values an untouched DiagnosticsWorld starts with, such as the 42 ms
// answer and port 1082. Changing those defaults means changing this list too, and with it what
// every scenario expects of the steps it does not name.
const std::vector<Row>& wholeList() {
  static const std::vector<Row> rows{
      {"service", "Velmora background service", "running, tunnel utun7, DNS on"},
      {"network", "This computer's network", "online; Wi-Fi is on an ordinary network"},
      {"port", "Velmora's local port", "port 1082 belongs to Velmora"},
      {"link", "Connection to the iPhone", "the iPhone answered in 42 ms"},
      {"cellular", "Internet from the iPhone", "a test page loaded through the iPhone in 120 ms"},
      {"capture", "This computer's traffic enters Velmora",
       "a connection made the normal way came back from the iPhone"},
      {"dns", "Name lookups", "answered in 30 ms"},
      {"internet", "Websites through Velmora", "a test page loaded in 150 ms"},
  };
  return rows;
}

// The steps after `after` are skipped with `detail` and the run ends there.
struct Gate {
  // The key of the last step that still runs; skipping begins with the one after it.
  std::string after;
  std::string detail;
};

struct Scenario {
  // Also the suffix of the gtest name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  // Called on a fresh, healthy, connected world before the run starts, so it only needs to set
  // what is wrong.
  std::function<void(DiagnosticsWorld&)> setup;
  // The steps this case is about; every other step finds what it finds on a healthy
  // connection (or is skipped by the gate).
  std::vector<Expected> about;
  // Empty when a fault does not stop the later steps: they all run even though one has failed.
  std::optional<Gate> gate;
  std::string summary;
};

const std::string notConnectedSummary =
    "Velmora is not connected, so only the first checks ran. Click Connect, wait until it says "
    "connected, then run this again.";
const std::string allGoodSummary =
    "Everything works: this computer's traffic is going out through your iPhone's cellular "
    "connection.";
const std::string linkAdvice =
    "The iPhone is not connected. On the iPhone, open Skiffline, tap Start Quayline, and keep "
    "Skiffline on screen. For the hotspot method, scan the code this computer shows.";
const std::string strayAdvice =
    "Another app on this computer is answering on port 1082, so this computer's traffic never "
    "reaches Velmora. If Skiffline is open on this computer, quit it: Skiffline runs on the "
    "iPhone.";
const std::string genericCaptureAdvice =
    "The system is not sending this computer's traffic into Velmora. Another VPN, firewall or "
    "web-protection tool is the usual cause. Turn it off, then connect again.";

// The service and network steps make sense without a connection, so they still run; port and
// everything after it is skipped.
const Gate notConnected{"network", "not connected"};
// Without the iPhone nothing beyond the link can be judged, so cellular, capture, dns and internet
// are skipped.
const Gate needsLink{"link", "needs the iPhone connection"};
// An idle daemon that answers is a pass; a tunnel is asked for only while forwarding.
const Expected serviceIdle{"service", State::passed, "running, idle"};
const Expected linkWaiting{"link", State::failed, "waiting for the iPhone"};
const Expected captureFails{"capture", State::failed,
                            "connections made the normal way do not reach Velmora"};

// What a scenario expects of every step, in order.
std::vector<Expected> expectedSteps(const Scenario& scenario) {
  // Built in layers, each over the last: healthy results, then the gate's skips, then the
  // scenario's own steps. StrayListenerWhileConnecting, for example, ends with service and network
  // healthy, port and link failed from `about`, and the last four skipped by the gate after link.
  std::vector<Expected> out;
  for (const auto& row : wholeList()) out.push_back({row.id, State::passed, row.healthyDetail});
  // Returns end() after marking the test failed when the key is unknown, so both users below test
  // for end() before they write.
  const auto at = [&](const std::string& id) {
    const auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.id == id; });
    if (it == out.end()) ADD_FAILURE() << scenario.name << " names no step " << id;
    return it;
  };
  if (scenario.gate) {
    auto it = at(scenario.gate->after);
    // Steps forward before writing, so the gate's own step keeps its result.
    while (it != out.end() && ++it != out.end()) {
      *it = {it->id, State::skipped, scenario.gate->detail};
    }
  }
  for (const auto& step : scenario.about) {
    if (const auto it = at(step.id); it != out.end()) *it = step;
  }
  return out;
}

// The model and the daemon have to agree: not forwarding, no iPhone, and no tunnel up, captured or
// named. Scenarios that need a contradiction set single fields again after this call.
void idle(DiagnosticsWorld& w) {
  w.model.isForwarding = false;
  w.model.transportReady = false;
  w.daemon.isUp = false;
  w.daemon.fullCapture = false;
  w.daemon.utun = "";
}

// First the list before any run, then the same list after a healthy one, so the order and titles
// are checked both as the user first sees them and in the report.
TEST(DiagnosticsSteps, TheWholeListInOrder) {
  const auto initial = DiagnosticStep::initialSteps();
  // Fatal, because the loop below indexes both lists with the same number.
  ASSERT_EQ(initial.size(), wholeList().size());
  for (std::size_t i = 0; i < initial.size(); ++i) {
    EXPECT_EQ(initial[i],
              (DiagnosticStep{wholeList()[i].id, wholeList()[i].title, State::pending, "", ""}));
  }

  DiagnosticsWorld world;
  world.run();
  // An unfinished run would make every later check fail for a misleading reason, so the test stops
  // here.
  ASSERT_FALSE(world.isRunning()) << "the run did not end";
  const auto steps = world.steps();
  ASSERT_EQ(steps.size(), wholeList().size());
  std::string stepLines;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Row& row = wholeList()[i];
    EXPECT_EQ(steps[i], (DiagnosticStep{row.id, row.title, State::passed, row.healthyDetail, ""}))
        << row.id;
    stepLines +=
        std::to_string(i + 1) + ". [PASSED] " + row.title + " \u2014 " + row.healthyDetail + "\n";
  }
  EXPECT_EQ(world.summary(), allGoodSummary);
  // The report lists every step by its number and title, in the same order.
  const std::string report = world.report();
  // The search text starts at the blank line before step 1 and runs on to the snapshot heading, so
  // an extra, missing or moved step line breaks the match.
  EXPECT_NE(report.find("\n\n" + stepLines + "\nNetwork snapshot:\n"), std::string::npos) << report;
}

std::vector<Scenario> scenarios() {
  return {
      {"AllHealthy", [](DiagnosticsWorld&) {}, {}, std::nullopt, allGoodSummary},
      {"IdleRunsOnlyTheFirstChecks", idle, {serviceIdle}, notConnected, notConnectedSummary},
      {"DaemonSilentFiveSecondsEvenIfUp",
       [](DiagnosticsWorld& w) {
         // The daemon's last status says the tunnel is up, but it is 5 s old. An old status counts
         // as no answer whatever it says, so the service step fails.
         idle(w);
         w.daemon.isUp = true;
         w.daemon.fullCapture = true;
         w.statusAge = 5s;
       },
       {{"service", State::failed, "not answering"}},
       notConnected,
       "Velmora's background service is not running. Install the Velmora package again; that "
       "restarts it."},
      {"DaemonNeverAnswered",
       [](DiagnosticsWorld& w) {
         idle(w);
         // No status has ever arrived; the verdict and the advice are the same as for an old one.
         w.statusAge.reset();
       },
       {{"service", State::failed, "not answering"}},
       notConnected,
       "Velmora's background service is not running. Install the Velmora package again; that "
       "restarts it."},
      {"ConnectedButTunnelNotUp",
       [](DiagnosticsWorld& w) {
         // The app is forwarding but the daemon has no tunnel. Its last error goes into the detail
         // in parentheses. There is no gate, so the steps that do not need the tunnel still pass,
         // and the summary takes the service advice because that failure comes first.
         w.daemon.isUp = false;
         w.daemon.lastError = "TUN device unavailable";
       },
       {{"service", State::failed,
         "running, but it has not taken over this computer's traffic (TUN device unavailable)"},
        {"capture", State::failed, "the tunnel is not up"}},
       std::nullopt,
       "Velmora's background service did not start the tunnel. Click Disconnect, then Connect. "
       "If it repeats, install the Velmora package again."},
      {"StrayListenerWhileConnecting",
       [](DiagnosticsWorld& w) {
         // Something accepts the connection to the port, but the forwarder's counter does not
         // move, so the listener is not Velmora. The link fails too, yet the summary gives the
         // port advice because port comes earlier in the list.
         w.model.transportReady = false;
         w.connectionReachesForwarder = false;
         w.forwarder->results = {{0, MuxChannelProbeResult::NotReady{}, 0.0}};
       },
       {{"port", State::failed, "something else answered on port 1082"}, linkWaiting},
       needsLink,
       strayAdvice},
      {"PortOpensOnceConnected",
       [](DiagnosticsWorld& w) {
         // With no iPhone yet, a closed port is expected and passes. The link failure is then the
         // first one, and its advice becomes the summary. Once connected, a port where nothing
         // listens is a failure, as the next case shows.
         w.model.transportReady = false;
         w.listening.value = false;
         w.forwarder->results = {{0, MuxChannelProbeResult::NotReady{}, 0.0}};
       },
       {{"port", State::passed, "port 1082 opens once the iPhone is connected"}, linkWaiting},
       needsLink,
       linkAdvice},
      {"ConnectedButNothingListens",
       [](DiagnosticsWorld& w) { w.listening.value.reset(); },
       {{"port", State::failed, "nothing is listening on port 1082"}},
       std::nullopt,
       "Velmora could not open its local port 1082. Click Disconnect, then Connect."},
      {"OneOfTwoChannelsAnswersWithCellDown",
       [](DiagnosticsWorld& w) {
         // One answer is enough for the link, and the count of answering channels is added because
         // one is missing. 0.0379 s is cut to 37 ms, not rounded to 38. The answer says cell=down,
         // which turns the pass into a warning.
         w.forwarder->results = {
             {0, MuxChannelProbeResult::Timeout{}, 3.001},
             {1, MuxChannelProbeResult::Status{"QX-PROBE v2 cell=down"}, 0.0379}};
       },
       {{"link", State::warning,
         "the iPhone answered in 37 ms, but it reports no cellular connection (1 of 2 "
         "channels)"}},
       std::nullopt,
       "Everything works. One thing to know: the iPhone says cellular data is not available. "
       "Check Settings > Cellular on the iPhone, and the signal."},
      {"FastestAnsweringChannelCountsAndNoCellWordGivesNoWarning",
       [](DiagnosticsWorld& w) {
         // The shortest answer, 0.012 s, gives the 12 ms. The slower channel's cell=down is not
         // used, and "QX-PROBE v3" has no cell word, so there is no warning. All three channels
         // answered, so no count is shown.
         w.forwarder->results = {{0, MuxChannelProbeResult::Status{"QX-PROBE cell=down"}, 0.090},
                                 {1, MuxChannelProbeResult::Alive{MuxSynAckStatus::ok}, 0.012},
                                 {2, MuxChannelProbeResult::Status{"QX-PROBE v3"}, 0.012}};
       },
       {{"link", State::passed, "the iPhone answered in 12 ms"}},
       std::nullopt,
       allGoodSummary},
      {"PlainForwardingConnected",
       [](DiagnosticsWorld& w) {
         // With the "usb" connection type there is no port of Velmora's to check and no probe to
         // send. The link is judged by transportReady alone, and its detail has no time.
         w.withForwarder = false;
         w.model.transportMode = "usb";
       },
       {{"port", State::skipped, "not used by this connection type"},
        {"link", State::passed, "connected"}},
       std::nullopt,
       allGoodSummary},
      {"PlainForwardingWaiting",
       [](DiagnosticsWorld& w) {
         // The same connection type before the iPhone is in. The advice is the shorter one,
         // without the hotspot sentence.
         w.withForwarder = false;
         w.model.transportMode = "usb";
         w.model.transportReady = false;
       },
       {{"port", State::skipped, "not used by this connection type"}, linkWaiting},
       needsLink,
       "The iPhone is not connected. On the iPhone, open Skiffline and tap Start Quayline."},
      {"StrayListenerWhileTheMuxTransportWaitsToReconnect",
       [](DiagnosticsWorld& w) {
         // There is no forwarder, but the connection type is left at the default, so the port step
         // still runs. With no forwarder that could own the port, whatever answers on it is
         // something else.
         w.withForwarder = false;
         w.model.transportReady = false;
       },
       {{"port", State::failed, "something else answered on port 1082"}, linkWaiting},
       needsLink,
       strayAdvice},
      {"PeerNeverAnswers",
       [](DiagnosticsWorld& w) {
         // Neither a timeout nor a reset counts as an answer, even though the reset came after
         // just 0.4 s. transportReady is still true, so the detail says the iPhone stopped
         // answering and not that it is awaited.
         w.forwarder->results = {{0, MuxChannelProbeResult::Timeout{}, 3.002},
                                 {1, MuxChannelProbeResult::Reset{}, 0.4}};
       },
       {{"link", State::failed, "the iPhone stopped answering"}},
       needsLink,
       linkAdvice},
      {"ForwarderGoneBeforeItsProbeRan",
       [](DiagnosticsWorld& w) { w.forwarder->dropProbe = true; },
       {{"link", State::failed, "the iPhone stopped answering"}},
       needsLink,
       linkAdvice},
      {"WebTargetBehindThePhoneDown",
       [](DiagnosticsWorld& w) {
         // The outcome's stage, reason and milliseconds are printed as "FAIL stage (reason) 14ms".
         w.cellular.value =
             ProbeOutcome::failed("socks-reply", "0x05 refused: phone could not dial", 14);
         // A probe without a value runs until its limit, here 12 s, and reports a timeout. Both
         // this step and cellular fail; cellular is earlier, so its advice is the summary.
         w.internet.value.reset();
       },
       {{"cellular", State::failed, "FAIL socks-reply (0x05 refused: phone could not dial) 14ms"},
        {"internet", State::failed, "FAIL dns-or-connect (timeout) 12000ms"}},
       std::nullopt,
       "The iPhone is connected but cannot reach the internet over cellular. On the iPhone, "
       "check that Cellular Data is on, there is signal, and Skiffline is on screen."},
      {"CaptureCountedWithoutMarker",
       [](DiagnosticsWorld& w) {
         // The connection did not come back from the iPhone, but the forwarder counted it. That is
         // enough to show that traffic enters Velmora, so the step passes with a weaker detail.
         w.marker.value = false;
         w.captureReachesForwarder = true;
       },
       {{"capture", State::passed, "a connection made the normal way reached Velmora"}},
       std::nullopt,
       allGoodSummary},
      {"CaptureRoutesMissing",
       [](DiagnosticsWorld& w) {
         // Capture, dns and internet all fail, and the summary names the first of them. No other
         // tunnel is listed, so the advice is the general one.
         w.marker.value.reset();
         w.dns.value = ProbeOutcome::failed("dns-proxy", "no reply on 127.0.0.1:53/15353", 6000);
         w.internet.value.reset();
       },
       {captureFails,
        {"dns", State::failed, "FAIL dns-proxy (no reply on 127.0.0.1:53/15353) 6000ms"},
        {"internet", State::failed, "FAIL dns-or-connect (timeout) 12000ms"}},
       std::nullopt,
       genericCaptureAdvice},
      {"OtherTunnelWhileCapturing",
       [](DiagnosticsWorld& w) {
         // utun7 is the daemon's own device, and lo and eth0 are not tunnels, so only wg0 is
         // reported. That alone is a warning; the failed capture step is what makes the wg0 advice
         // the summary.
         w.addresses = {"lo 127.0.0.1/8", "utun7 10.255.0.1/32", "wg0 10.8.0.2/24",
                        "eth0 192.168.1.20/24"};
         w.marker.value = false;
       },
       {{"network", State::warning,
         "online; Wi-Fi is on an ordinary network; other tunnel: wg0 10.8.0.2/24"},
        captureFails},
       std::nullopt,
       "Another VPN or network filter is active on this computer (wg0 10.8.0.2/24). Two tools "
       "cannot both take over this computer's traffic. Turn the other one off, then connect "
       "again."},
      {"OfflineOnDemandVPNWhileCapturing",
       [](DiagnosticsWorld& w) {
         // Being offline is a failure while forwarding, and the reason goes into the detail.
         // "vpnInactive" picks the on-demand advice, so utun5 is not named there.
         w.path = DiagnosticsPath{false, "vpnInactive"};
         w.addresses = {"lo 127.0.0.1/8", "utun5 10.0.0.9/32"};
         w.model.wifiLink = "none";
         w.marker.value = false;
       },
       {{"network", State::failed,
         "the system reports no usable connection (vpnInactive); Wi-Fi is off or not usable"},
        captureFails},
       std::nullopt,
       "The system is waiting for a VPN that is set to connect on demand, and blocks other "
       "traffic until it does. Turn that VPN off (the desktop's network settings), then connect "
       "again."},
      {"OfflineWhileIdleOnHotspotIsOnlyAWarning",
       [](DiagnosticsWorld& w) {
         // The same offline state while idle is only a warning. The skipped steps outrank it in
         // the summary, which asks the user to connect.
         idle(w);
         w.path = DiagnosticsPath{false, "noRoute"};
         w.model.wifiLink = "hotspot";
       },
       {serviceIdle,
        {"network", State::warning,
         "the system reports no usable connection (noRoute); Wi-Fi is on a phone hotspot"}},
       notConnected,
       notConnectedSummary},
      {"DoHUpstreamFailing",
       [](DiagnosticsWorld& w) {
         // The proxy answered but its upstream did not. Capture passed here, so the advice is to
         // reconnect and not to look at the step above.
         w.dns.value = ProbeOutcome::failed(
             "dns-proxy", "SERVFAIL on :53 \u2014 proxy up, DoH upstream failing", 41);
       },
       {{"dns", State::failed,
         "FAIL dns-proxy (SERVFAIL on :53 \u2014 proxy up, DoH upstream failing) 41ms"}},
       std::nullopt,
       "Website names are not being looked up. Click Disconnect, then Connect. If it repeats, "
       "send the report to support."},
      {"PortZeroFailsTheProxiedProbeAtOnce",
       [](DiagnosticsWorld& w) { w.model.portText = "0"; },
       {{"port", State::failed, "nothing is listening on port 0"},
        {"cellular", State::failed, "FAIL connect-local (bad port) 0ms"}},
       std::nullopt,
       "Velmora could not open its local port 0. Click Disconnect, then Connect."},
  };
}

// Adds nothing to the fixture; it is there so that each scenario runs as a test of its own with a
// fresh world.
class DiagnosticsScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(DiagnosticsScenario, StepsAndSummary) {
  const Scenario& scenario = GetParam();
  DiagnosticsWorld world;
  scenario.setup(world);
  world.run();
  ASSERT_FALSE(world.isRunning()) << "the run did not end";
  const auto steps = world.steps();
  const auto expected = expectedSteps(scenario);
  // Fatal, because the loop indexes both lists.
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].id, expected[i].id);
    EXPECT_EQ(toString(steps[i].state), toString(expected[i].state)) << steps[i].id;
    EXPECT_EQ(steps[i].detail, expected[i].detail) << steps[i].id;
    // Advice must be present for a warning or a failure and absent in every other state, so a
    // passed or skipped step cannot tell the user to do something.
    const bool advises = steps[i].state == State::warning || steps[i].state == State::failed;
    EXPECT_EQ(!steps[i].advice.empty(), advises) << steps[i].id;
  }
  EXPECT_EQ(world.summary(), scenario.summary);
  // What the window and the report show, and the advice the summary may quote.
  std::vector<std::string> userTexts{world.summary(), world.report()};
  for (const auto& step : steps)
    userTexts.insert(userTexts.end(), {step.title, step.detail, step.advice});
  for (const auto& text : userTexts) {
    EXPECT_EQ(testsupport::foreignPlatformWord(text), std::nullopt) << text;
  }
  // Every step that ran went through running first.
  for (const auto& step : steps) {
    // A skipped step did not run, so it need not have shown running. This also covers the port
    // step, which can be skipped without a gate.
    if (step.state == State::skipped) continue;
    const auto it = std::find(world.transitions.begin(), world.transitions.end(),
                              std::make_pair(step.id, State::running));
    EXPECT_NE(it, world.transitions.end()) << step.id << " never showed running";
  }
}

// Uses the scenario's name as the test's suffix in place of gtest's running number.
INSTANTIATE_TEST_SUITE_P(Diagnostics, DiagnosticsScenario, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// A status must be younger than 4 s when it is judged: 3999 ms passes, 4000 ms fails, and no
// status at all fails.
TEST(DiagnosticsRun, ServiceRuleCountsTheStatusAgeAfterTheWait) {
  struct Case {
    std::optional<std::chrono::milliseconds> age;
    State expected;
  };
  for (const Case c : {Case{0ms, State::passed}, Case{3999ms, State::passed},
                       Case{4000ms, State::failed}, Case{std::nullopt, State::failed}}) {
    DiagnosticsWorld world;
    // Idle, so that no tunnel is expected and the age alone decides the result.
    idle(world);
    world.statusAge = c.age;
    world.run();
    EXPECT_EQ(toString(world.step("service").state), toString(c.expected))
        << (c.age ? c.age->count() : -1);
    // The verdict comes after the fixed 1.3 s wait, not before.
    ASSERT_TRUE(world.finishTime("service"));
    // The upper bound leaves 100 ms for the steps in which the manual clock is moved, while still
    // showing that nothing else delays the verdict.
    EXPECT_GE(*world.finishTime("service"), 1300ms);
    EXPECT_LT(*world.finishTime("service"), 1400ms);
  }
}

// The same DNS failure gets different advice depending on the capture step. This relies on capture
// finishing before dns, as does the text "see the step above".
TEST(DiagnosticsRun, DnsAdviceFollowsTheCaptureStep) {
  const auto failedDns = ProbeOutcome::failed("dns-proxy", "no reply on 127.0.0.1:53/15353", 6000);
  struct Case {
    bool captureReaches;
    std::string advice;
  };
  for (const Case& c :
       {Case{false,
             "Website names cannot be looked up because this computer's traffic is not reaching "
             "Velmora (see the step above)."},
        Case{true,
             "Website names are not being looked up. Click Disconnect, then Connect. If it "
             "repeats, send the report to support."}}) {
    DiagnosticsWorld world;
    // False makes the capture step fail, because nothing here makes the forwarder count the
    // connection either.
    world.marker.value = c.captureReaches;
    world.dns.value = failedDns;
    world.run();
    EXPECT_EQ(toString(world.step("capture").state), c.captureReaches ? "passed" : "failed");
    EXPECT_EQ(world.step("dns").advice, c.advice);
  }
}

TEST(DiagnosticsRun, PortCounterIsReadAfterTheShortWait) {
  // The forwarder counts the check's connection only 200 ms after it connected: still
  // inside the 0.3 s wait, so the port is Velmora's.
  DiagnosticsWorld world;
  // Turns off the fake's own counting, so the one queued below is the only change the port check
  // can see.
  world.connectionReachesForwarder = false;
  world.listening.delay = 10ms;
  world.create();
  // The service step ends at 1300 ms or later and the connection takes 10 ms, so the counter is
  // read no earlier than 1610 ms. The count at 1550 ms falls between the two. Reading the counter
  // right after connecting would miss it and blame another app.
  world.forwarderQueue->after(1300ms + 50ms + 200ms, [&world] { ++world.forwarder->counter; });
  world.run();
  EXPECT_EQ(world.step("port").detail, "port 1082 belongs to Velmora");
  EXPECT_EQ(world.tcpPorts, std::vector<int>{1082});
}

// Text that is empty, not a plain number, negative or above 65535 gives 1082. Zero is not among
// these: it is kept and makes the port and cellular steps fail, as the PortZero scenario shows.
TEST(DiagnosticsRun, PortTextFallsBackTo1082) {
  for (const std::string text : {"", "abc", "70000", "1082x", "-1"}) {
    DiagnosticsWorld world;
    world.model.portText = text;
    world.run();
    EXPECT_EQ(world.tcpPorts, std::vector<int>{1082}) << text;
  }
  DiagnosticsWorld world;
  // A valid port other than the default shows that the text is really used.
  world.model.portText = "1090";
  world.run();
  EXPECT_EQ(world.tcpPorts, std::vector<int>{1090});
}

// The probe's reply is dropped, so only the step's own time limit can end it. Without that limit
// the run would hang here.
TEST(DiagnosticsRun, LinkStepWaitsAtMostItsGuardWhenTheProbeNeverAnswers) {
  DiagnosticsWorld world;
  world.forwarder->dropProbe = true;
  world.run();
  ASSERT_TRUE(world.finishTime("port") && world.finishTime("link"));
  // Finish times count from the start of the run, so the difference is what the link step took by
  // itself.
  const auto linkTook = *world.finishTime("link") - *world.finishTime("port");
  EXPECT_GE(linkTook, 3s);
  EXPECT_LE(linkTook, 4100ms);
  // One probe for the whole step: running out of time does not start another.
  EXPECT_EQ(world.forwarder->probes.load(), 1);
}

// In list order the limits are 1.3 s for the service wait, 2.0 and 0.3 for the port connection and
// its counter, 3.0 for the link, 12 for cellular, 5 for capture, 6 for dns and 12 for internet,
// 41.6 s together.
TEST(DiagnosticsRun, FailingRunStaysWithinTheStepLimits) {
  // Everything after the link step times out: 1.3 + 2.0 + 0.3 + 3.0 + 12 + 5 + 6 + 12 s.
  DiagnosticsWorld world;
  world.listening.value.reset();
  // The link has to succeed, and as late as it may, or the gate would skip the later steps and
  // their limits would not be used up.
  world.forwarder->results = {{0, MuxChannelProbeResult::Alive{}, 0.2}};
  world.forwarder->probeDelay = 3s;
  world.cellular.value.reset();
  world.marker.value.reset();
  world.dns.value.reset();
  world.internet.value.reset();
  const auto took = world.run();
  EXPECT_FALSE(world.isRunning());
  EXPECT_LE(took, 41600ms + 500ms);
  EXPECT_EQ(toString(world.step("internet").state), "failed");
}

TEST(DiagnosticsRun, SecondRunAllWhileRunningIsIgnored) {
  DiagnosticsWorld world;
  world.start();
  world.settle();
  // 500 ms is well inside the service step's 1.3 s wait, so the first run is certainly still in
  // its first step.
  world.clock->advance(500ms);
  world.settle();
  world.mainSerial->sync([&] {
    const auto service = [&] { return stepIn(world.diagnostics->steps(), "service"); };
    EXPECT_EQ(toString(service().state), "running");
    // A run that started over would put the step back to pending at once, so seeing running
    // afterwards shows that the call was ignored.
    world.diagnostics->runAll(world.reader());
    EXPECT_EQ(toString(service().state), "running");
  });
  world.finishRun();
  // Each run checks the port once, so a hidden second run would leave two entries.
  EXPECT_EQ(world.tcpPorts.size(), 1u);
  EXPECT_EQ(world.summary(), allGoodSummary);
}

TEST(DiagnosticsRun, NewRunStartsFromPendingWithEmptyTexts) {
  DiagnosticsWorld world;
  world.run();
  // There must be an old report first, or finding it empty after the restart would prove nothing.
  ASSERT_FALSE(world.report().empty());
  // The call and the checks share one block on the main queue, so no step of the new run can
  // report in between.
  world.mainSerial->sync([&] {
    world.diagnostics->runAll(world.reader());
    EXPECT_TRUE(world.diagnostics->running());
    EXPECT_EQ(world.diagnostics->summary(), "");
    EXPECT_EQ(world.diagnostics->report(), "");
    EXPECT_EQ(world.diagnostics->steps(), DiagnosticStep::initialSteps());
  });
  // Lets the second run finish before the world goes away.
  world.finishRun();
}

// An unknown key is ignored and adds no step. A known one changes at once, even when no run is
// going on.
TEST(DiagnosticsRun, UpdateChangesOnlyAKnownStep) {
  DiagnosticsWorld world;
  world.create();
  world.mainSerial->sync([&] {
    world.diagnostics->update("nosuchstep", State::failed, "x", "y");
    EXPECT_EQ(world.diagnostics->steps(), DiagnosticStep::initialSteps());
    world.diagnostics->update("dns", State::warning, "slow", "wait");
    const auto dns = stepIn(world.diagnostics->steps(), "dns");
    EXPECT_EQ(dns.detail, "slow");
    EXPECT_EQ(dns.advice, "wait");
  });
}

// The secrets enter by two ways: the token alone through the daemon's last error, which the
// service step quotes because the tunnel is down, and the whole code through a snapshot line. Both
// the report and the log must have them hidden.
TEST(DiagnosticsRun, ReportGoesToTheLogLineByLineWithoutBlankLinesOrSecrets) {
  DiagnosticsWorld world;
  const std::string code = "velmora-hotspot:1;t=5000;u=5001;k=AAAAAAAAAAAAAAAAAAAAAA;a=";
  world.model.secrets = {code, "AAAAAAAAAAAAAAAAAAAAAA"};
  world.daemon.lastError = "dial-in k=AAAAAAAAAAAAAAAAAAAAAA refused";
  world.daemon.isUp = false;
  world.snapshot.push_back("note " + code);
  world.run();
  const std::string report = world.report();
  EXPECT_EQ(report.find("AAAAAAAAAAAAAAAAAAAAAA"), std::string::npos) << report;
  EXPECT_NE(report.find("[hidden]"), std::string::npos);
  std::vector<std::string> expected;
  std::size_t start = 0;
  // Splits the report as the log should have it. For "a\n\nb" it takes "a", meets an empty piece
  // at 2 and drops it, then takes "b" up to the size, since find() gives npos there. The next
  // start is 5, beyond the size of 4, which ends the loop.
  while (start <= report.size()) {
    const auto end = std::min(report.find('\n', start), report.size());
    if (end > start) expected.push_back("[Diagnose] " + report.substr(start, end - start));
    start = end + 1;
  }
  std::lock_guard lock(world.logMutex);
  EXPECT_EQ(world.logLines, expected);
  for (const auto& line : world.logLines) {
    EXPECT_NE(line, "[Diagnose] ");
    EXPECT_EQ(line.find("AAAAAAAAAAAAAAAAAAAAAA"), std::string::npos);
  }
}

// Whoever waits for running to become false can then count on both texts being there.
TEST(DiagnosticsRun, SummaryIsPublishedBeforeTheReportAndRunningEndsLast) {
  DiagnosticsWorld world;
  world.create();
  std::vector<std::string> order;
  // Declared outside the block below so that it is held for the whole run, and after the world so
  // that it is destroyed first.
  Diagnostics::Subscription subscription;
  world.mainSerial->sync([&] {
    subscription = world.diagnostics->addObserver([&] {
      const auto& d = *world.diagnostics;
      // Each stage is recorded only after the one before it. If the summary and the report
      // appeared in one notification, "summary" would not be recorded, and neither would the
      // stages that follow.
      if (!d.summary().empty() && d.report().empty() && order.empty()) order.push_back("summary");
      if (!d.report().empty() && d.running() && order.size() == 1) order.push_back("report");
      if (!d.running() && order.size() == 2) order.push_back("done");
    });
  });
  world.run();
  EXPECT_EQ(order, (std::vector<std::string>{"summary", "report", "done"}));
}

TEST(DiagnosticsRun, CopyReportPutsTheReportOnTheClipboard) {
  DiagnosticsWorld world;
  world.run();
  // Called on the main queue, like the other direct calls into the diagnostics here.
  world.mainSerial->sync([&] { world.diagnostics->copyReport(); });
  EXPECT_EQ(world.clipboard, world.report());
  // Two empty strings would also be equal, so the text is checked as well.
  EXPECT_FALSE(world.clipboard.empty());
}

}  // namespace
}  // namespace velmora
