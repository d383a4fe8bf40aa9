/*
 * Provides the parts from which a pairing code is built and checked. The token is drawn from the
 * kernel's random source and kept in the user defaults, so it outlives one run. The pairs from
 * interfaceAddresses have the shape selectAddresses filters and orders, and payload joins the
 * result with the token and two ports. tokensEqual compares a presented token with the expected
 * one. The stored token is the only state the functions share.
 */
#include "app/transport/HotspotPairing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "platform/Base64.h"
#include "platform/InterfacePrefixes.h"
#include "platform/UserDefaults.h"

namespace velmora::HotspotPairing {

Token makeToken() {
  Token token(tokenBytes);
  for (uint8_t& byte : token) {
    uint64_t word = 0;
    uint8_t* p = reinterpret_cast<uint8_t*>(&word);
    size_t got = 0;
    while (got < sizeof word) {
      // A call may return fewer bytes than asked or be interrupted, so the loop resumes at p + got
      // until all eight bytes of the word are filled.
      const ssize_t r = ::getrandom(p + got, sizeof word - got, 0);
      if (r < 0 && errno == EINTR) continue;
      // No secure source: a token from anything weaker would be guessable.
      if (r <= 0) std::abort();
      got += static_cast<size_t>(r);
    }
    byte = static_cast<uint8_t>(word & 0xFF);
  }
  return token;
}

std::optional<Token> loadToken(const UserDefaults& defaults) {
  auto stored = defaults.data(tokenKey);
  // A stored value of the wrong length counts as absent, so loadOrMakeToken replaces it.
  if (!stored || stored->size() != tokenBytes) return std::nullopt;
  return stored;
}

Token loadOrMakeToken(UserDefaults& defaults) {
  if (auto token = loadToken(defaults)) return *token;
  Token token = makeToken();
  defaults.setData(tokenKey, token);
  return token;
}

bool isPrivateIPv4(std::string_view text) {
  std::vector<long> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t dot = std::min(text.find('.', start), text.size());
    std::string_view part = text.substr(start, dot - start);
    start = dot + 1;
    if (part.empty()) continue;
    // from_chars does not accept a leading plus sign, so it is removed first.
    if (part.front() == '+') part.remove_prefix(1);
    long value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) continue;
    numbers.push_back(value);
  }
  if (numbers.size() != 4) return false;
  return numbers[0] == 10 || (numbers[0] == 172 && numbers[1] >= 16 && numbers[1] <= 31) ||
         (numbers[0] == 192 && numbers[1] == 168);
}

std::vector<std::string> selectAddresses(
    const std::vector<std::pair<std::string, std::string>>& pairs, int max) {
  std::vector<std::string> global, ipv4, linkLocal;
  for (const auto& [name, address] : pairs) {
    if (!isExternalInterfaceName(name)) continue;
    // Cuts off an IPv6 zone, so "fe80::1%eth0" becomes "fe80::1".
    const std::string a = address.substr(0, address.find('%'));
    if (a.find(':') != std::string::npos) {
      // The lower-case copy serves the prefix tests; the address is kept in its original spelling.
      std::string lower = a;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.starts_with("fe80:")) {
        linkLocal.push_back(a);
      } else if (lower != "::1" && !lower.starts_with("fd") && !lower.starts_with("fc")) {
        global.push_back(a);
      }
    } else if (!a.starts_with("127.") && !a.starts_with("169.254.") && !a.starts_with("192.0.0.") &&
               isPrivateIPv4(a)) {
      ipv4.push_back(a);
    }
  }
  std::vector<std::string> all;
  // The list order is the order of preference, because the limit below cuts from the end. With one
  // global, two IPv4 and one link-local address and a max of 2, the global and the first IPv4
  // address remain.
  for (auto* list : {&global, &ipv4, &linkLocal}) {
    for (auto& a : *list) {
      if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
    }
  }
  // Without this, the cast would turn -1 into a huge size and lift the limit.
  if (max < 0) max = 0;
  if (all.size() > static_cast<size_t>(max)) all.resize(static_cast<size_t>(max));
  return all;
}

std::string payload(uint16_t tcpPort, uint16_t udpPort, const Token& token,
                    const std::vector<std::string>& addresses) {
  std::string text = "velmora-hotspot:1;t=" + std::to_string(tcpPort) +
                     ";u=" + std::to_string(udpPort) +
                     ";k=" + base64Encode(token, Base64Alphabet::urlSafe) + ";a=";
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) text += ',';
    text += addresses[i];
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> interfaceAddresses() {
  std::vector<std::pair<std::string, std::string>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs can list an interface without an address, so the pointer is tested before its
    // family is read.
    if (!i->ifa_addr || !i->ifa_name || !(i->ifa_flags & IFF_UP)) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // NI_NUMERICHOST gives the numeric text without a name lookup.
    if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      out.emplace_back(i->ifa_name, host);
    }
  }
  ::freeifaddrs(list);
  return out;
}

bool tokensEqual(const uint8_t* a, size_t aBytes, const uint8_t* b, size_t bBytes) {
  if (aBytes != bBytes) return false;
  uint8_t diff = 0;
  // Differences are gathered over the full length: one differing bit anywhere leaves diff nonzero.
  for (size_t i = 0; i < aBytes; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit compare.
  volatile uint8_t result = diff;
  return result == 0;
}

}  // namespace velmora::HotspotPairing
