// The pure rules of the diagnostics: tunnel lines, the phone's cellular word, the
// conflict advice, the summary and the report.
#include <ctime>

#include "app/health/Diagnostics.h"
#include "platform/InterfacePrefixes.h"

namespace velmora {
namespace {

// The daemon's own tunnel address; another program's interface never carries it.
constexpr std::string_view daemonTunnelAddress = " 10.255.0.1/";

// Splits on spaces only and drops empty pieces, so "a  b" with two spaces gives "a" and "b". A
// blank line gives an empty list, which callers must allow for before taking the first word.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t end = line.find(' ', i);
    const std::size_t stop = end == std::string::npos ? line.size() : end;
    if (stop > i) out.push_back(line.substr(i, stop - i));
    i = stop + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// The result points into `steps`, so it is valid only while that vector lives unchanged. Null
// means that no step has this state.
const DiagnosticStep* firstIn(const std::vector<DiagnosticStep>& steps,
                              DiagnosticStep::State state) {
  for (const auto& step : steps) {
    if (step.state == state) return &step;
  }
  return nullptr;
}

// Skipped because nothing is connected, not because the connection type has no such part.
bool skippedForConnection(const DiagnosticStep& step) {
  // The state alone is not enough: the port step is also skipped under plain forwarding, with a
  // different detail. The match is on the detail text, so a check that ends the run with some
  // other `skipRest` text would not be recognised here.
  return step.state == DiagnosticStep::State::skipped &&
         (step.detail == Diagnostics::notConnectedDetail ||
          step.detail == Diagnostics::needsLinkDetail);
}

}  // namespace

// Keeps the whole line of each tunnel interface that is not the daemon's own. The interface name
// is taken to be the first word of the line.
std::vector<std::string> Diagnostics::otherTunnelLines(const std::vector<std::string>& lines,
                                                       const std::string& ownInterface) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    const auto parts = words(line);
    const std::string first = parts.empty() ? "" : parts.front();
    if (first == ownInterface) continue;
    // Recognises the daemon's tunnel by address as well, which matters when its name is not known
    // and `ownInterface` is empty. The leading space and trailing slash in the pattern keep longer
    // addresses that merely contain it from matching.
    if (line.find(daemonTunnelAddress) != std::string::npos) continue;
    if (!isTunnelInterfaceName(first)) continue;
    out.push_back(line);
  }
  return out;
}

// The first word that starts with "cell=" decides: "cell=up" gives true, and anything else after
// the equals sign gives false. Without such a word the answer is empty rather than false, so the
// link step warns only when the phone has actually reported a state.
std::optional<bool> Diagnostics::cellularFlag(const std::string& line) {
  for (const auto& word : words(line)) {
    if (word.starts_with("cell=")) return word == "cell=up";
  }
  return std::nullopt;
}

// The reason is tested first, so a VPN waiting to connect on demand gets its own advice even when
// other tunnels are listed. The list only chooses between the remaining two texts.
std::string Diagnostics::conflictAdvice(const std::string& reason,
                                        const std::vector<std::string>& otherTunnels) {
  if (reason == "vpnInactive") {
    return "The system is waiting for a VPN that is set to connect on demand, and blocks other "
           "traffic until it does. Turn that VPN off (the desktop's network settings), then "
           "connect again.";
  }
  if (otherTunnels.empty()) {
    return "The system reports this computer as offline while Velmora is connected. This is "
           "usually another VPN, firewall or web-protection tool. Turn it off (the desktop's "
           "network settings), then connect again.";
  }
  return "Another VPN or network filter is active on this computer (" + joined(otherTunnels, ", ") +
         "). Two tools cannot both take over this computer's traffic. Turn the other one off, "
         "then connect again.";
}

// Picks one message by severity: the first failure, then a run cut short for lack of a connection,
// then the first warning. When several steps fail, the earliest in the list speaks for the run.
std::string Diagnostics::makeSummary(const std::vector<DiagnosticStep>& steps) {
  if (const auto* failed = firstIn(steps, DiagnosticStep::State::failed)) {
    if (!failed->advice.empty()) return failed->advice;
    return failed->title + ": " + failed->detail;
  }
  // Has to come before the warning test. A network warning in a run that is not connected would
  // otherwise be summed up as "Everything works", although the later steps were skipped.
  for (const auto& step : steps) {
    if (skippedForConnection(step)) {
      return "Velmora is not connected, so only the first checks ran. Click Connect, wait until "
             "it says connected, then run this again.";
    }
  }
  if (const auto* warning = firstIn(steps, DiagnosticStep::State::warning)) {
    return "Everything works. One thing to know: " +
           (warning->advice.empty() ? warning->detail : warning->advice);
  }
  return "Everything works: this computer's traffic is going out through your iPhone's cellular "
         "connection.";
}

std::string Diagnostics::makeReport(const std::vector<DiagnosticStep>& steps,
                                    const std::string& summary,
                                    const std::vector<std::string>& header,
                                    const std::vector<std::string>& snapshot) {
  std::vector<std::string> lines{"Velmora Connect diagnostics"};
  lines.insert(lines.end(), header.begin(), header.end());
  lines.push_back("");
  lines.push_back("Result: " + summary);
  lines.push_back("");
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string line =
        std::to_string(i + 1) + ". [" + upperName(steps[i].state) + "] " + steps[i].title;
    if (!steps[i].detail.empty()) line += " \u2014 " + steps[i].detail;
    lines.push_back(std::move(line));
  }
  lines.push_back("");
  lines.push_back("Network snapshot:");
  for (const auto& line : snapshot) lines.push_back("  " + line);
  return joined(lines, "\n");
}

std::vector<std::string> Diagnostics::reportHeader(const std::optional<std::string>& version,
                                                   const std::optional<std::string>& build,
                                                   const std::string& systemVersion,
                                                   const DiagnosticsModelValues& model,
                                                   std::chrono::system_clock::time_point now) {
  // An absent value and an empty one both print as "?", so the header line keeps its shape.
  const auto text = [](const std::optional<std::string>& value) {
    return value && !value->empty() ? *value : std::string("?");
  };
  const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  return {
      "Velmora Connect " + text(version) + " (" + text(build) + "), " + systemVersion,
      "Connection type: " + model.transportMode + ", connecting: " + flag(model.isForwarding) +
          ", iPhone in: " + flag(model.transportReady),
      "Time: " + iso8601(now),
  };
}

std::string Diagnostics::iso8601(std::chrono::system_clock::time_point when) {
  // Whether `to_time_t` rounds or truncates is left to the library, so the time is floored first:
  // 59.9 s prints as 59 and never as the next minute.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Secrets are replaced in list order, so a longer secret must come before any part of itself. If
// the part went first, the longer text would no longer match and its remainder would stay visible.
std::string Diagnostics::hideSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The 8 is the length of "[hidden]". Searching on from behind the mark keeps a secret such as
    // "hidden" from matching inside it over and over, and the two must change together.
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 8)) {
      text.replace(at, secret.size(), "[hidden]");
    }
  }
  return text;
}

}  // namespace velmora
