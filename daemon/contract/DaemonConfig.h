#pragma once
// The capture request: what the application asks the daemon to run and the rule
// its scoped routes must meet. A plain value; its JSON form is in ControlMessage.h.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct DaemonConfig {
  bool enabled = false;
  int64_t socksPort = 1082;
  std::vector<std::string> scopedRoutes;
  std::optional<bool> dns;  // none (absent or null) counts as off, but differs from false

  // {enabled false, socksPort 1082, scopedRoutes [], dns false}.
  static DaemonConfig disabled();

  bool dnsOn() const { return dns.value_or(false); }
  // Every scoped route passes isIPv4Network; the empty list passes.
  bool scopedRoutesValid() const;

  bool operator==(const DaemonConfig&) const = default;
};

// Four dotted decimal octets (each 0 to 255), "/", a prefix length 0 to 32.
bool isIPv4Network(std::string_view text);

}  // namespace velmora
