/*
 * Checks a host and port by form alone, without looking the name up, and keeps the process-wide
 * choice behind a mutex, handing out copies so that readers never share the stored value.
 */
#include "app/health/CaptivePortalHost.h"

#include <arpa/inet.h>

#include <mutex>

namespace velmora {

namespace {

std::mutex settingLock;
// Returns a reference to the shared value, so callers must hold settingLock for as long as they
// use it. Starts out as the default host and port.
CaptivePortalHost& setting() {
  static CaptivePortalHost value;
  return value;
}

bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool isDNSName(std::string_view name) {
  if (name.empty() || name.size() > CaptivePortalHost::maxNameBytes) return false;
  std::size_t labelBytes = 0;
  for (const char c : name) {
    if (c == '.') {
      // Refuses a leading dot and an empty label, as in "a..b"; the final return refuses a
      // trailing dot.
      if (labelBytes == 0) return false;
      labelBytes = 0;
      continue;
    }
    if (!isLabelByte(c) || ++labelBytes > 63) return false;
  }
  return labelBytes > 0;
}

bool isIPv4Literal(std::string_view host) {
  in_addr address{};
  return host.size() < 16 && inet_pton(AF_INET, std::string(host).c_str(), &address) == 1;
}

}  // namespace

std::string CaptivePortalHost::authority() const {
  if (port == defaultPort) return host;
  return host + ":" + std::to_string(port);
}

bool CaptivePortalHost::isValidHost(std::string_view host) {
  return isIPv4Literal(host) || isDNSName(host);
}

std::optional<CaptivePortalHost> CaptivePortalHost::make(std::string_view host,
                                                         std::uint16_t port) {
  if (port == 0 || !isValidHost(host)) return std::nullopt;
  return CaptivePortalHost{std::string(host), port};
}

CaptivePortalHost CaptivePortalHost::current() {
  std::lock_guard lock(settingLock);
  return setting();
}

bool CaptivePortalHost::set(const CaptivePortalHost& value) {
  // Fields can be assigned directly, so the value is checked again here, before the lock is taken.
  if (!make(value.host, value.port)) return false;
  std::lock_guard lock(settingLock);
  setting() = value;
  return true;
}

}  // namespace velmora
