#include "daemon/contract/DaemonConfig.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "daemon/contract/ControlFrame.h"

namespace velmora {

namespace {

// A decimal number of 1 to `maxDigits` digits at most `max`; advances `at`.
bool takeNumber(std::string_view text, size_t& at, size_t maxDigits, unsigned max) {
  unsigned value = 0;
  size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (++digits > maxDigits) return false;
    value = value * 10 + static_cast<unsigned>(text[at] - '0');
    ++at;
  }
  return digits > 0 && value <= max;
}

std::optional<int64_t> integerOf(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::nullopt;
    return v.get<int64_t>();
  }
  if (v.is_number_float()) {
    // A JSON number written with a fraction or exponent still decodes as an
    // integer when it has an exact integral value.
    const double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

DaemonConfig DaemonConfig::disabled() {
  return DaemonConfig{false, 1082, {}, false};
}

std::optional<DaemonConfig> DaemonConfig::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto enabled = object.find("enabled");
  const auto port = object.find("socksPort");
  const auto routes = object.find("scopedRoutes");
  if (enabled == object.end() || port == object.end() || routes == object.end()) {
    return std::nullopt;
  }
  DaemonConfig config;
  if (!enabled->is_boolean()) return std::nullopt;
  config.enabled = enabled->get<bool>();
  const auto portValue = integerOf(*port);
  if (!portValue) return std::nullopt;
  config.socksPort = *portValue;
  if (!routes->is_array()) return std::nullopt;
  for (const auto& r : *routes) {
    if (!r.is_string()) return std::nullopt;
    config.scopedRoutes.push_back(r.get<std::string>());
  }
  if (const auto dns = object.find("dns"); dns != object.end() && !dns->is_null()) {
    if (!dns->is_boolean()) return std::nullopt;
    config.dns = dns->get<bool>();
  }
  return config;
}

std::optional<DaemonConfig> DaemonConfig::decode(std::string_view bytes) {
  const auto json = parseControlJson(bytes);
  if (!json) return std::nullopt;
  return fromJson(*json);
}

nlohmann::json DaemonConfig::toJson() const {
  nlohmann::json j = {
      {"enabled", enabled}, {"socksPort", socksPort}, {"scopedRoutes", scopedRoutes}};
  if (dns) j["dns"] = *dns;
  return j;
}

bool DaemonConfig::scopedRoutesValid() const {
  for (const auto& r : scopedRoutes) {
    if (!isIPv4Network(r)) return false;
  }
  return true;
}

bool isIPv4Network(std::string_view text) {
  size_t at = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (!takeNumber(text, at, 3, 255)) return false;
    const char separator = octet < 3 ? '.' : '/';
    if (at >= text.size() || text[at] != separator) return false;
    ++at;
  }
  return takeNumber(text, at, 2, 32) && at == text.size();
}

}  // namespace velmora
