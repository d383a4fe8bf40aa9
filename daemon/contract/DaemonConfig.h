#pragma once
// The capture request: what the application asks the daemon to run, its JSON
// form and the rule its scoped routes must meet. A plain value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora {

struct DaemonConfig {
  bool enabled = false;
  int64_t socksPort = 1082;
  std::vector<std::string> scopedRoutes;
  std::optional<bool> dns;  // none (absent or null) counts as off, but differs from false

  // {enabled false, socksPort 1082, scopedRoutes [], dns false}.
  static DaemonConfig disabled();

  // The JSON object's four keys (others ignored); none when a required key is
  // missing or a value has the wrong JSON type.
  static std::optional<DaemonConfig> fromJson(const nlohmann::json& object);
  static std::optional<DaemonConfig> decode(std::string_view bytes);
  nlohmann::json toJson() const;

  bool dnsOn() const { return dns.value_or(false); }
  // Every scoped route passes isIPv4Network; the empty list passes.
  bool scopedRoutesValid() const;

  bool operator==(const DaemonConfig&) const = default;
};

// Four dotted decimal octets (each 0 to 255), "/", a prefix length 0 to 32.
bool isIPv4Network(std::string_view text);

}  // namespace velmora
