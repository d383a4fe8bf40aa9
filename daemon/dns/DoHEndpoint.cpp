/*
 * Turns the configured URL and certificate name into a request URL and a curl resolve entry, or
 * nothing if either input is unfit. curl parses the URL and the host must be an address literal.
 * Both strings are then rebuilt around the certificate name with the same port, because a pinned
 * entry applies only to a matching host and port.
 */
#include "daemon/dns/DoHEndpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>

namespace velmora {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, flags) != CURLUE_OK || !raw) return std::nullopt;
  const CurlText owned(raw);
  return std::string(raw);
}

// Labels have 1 to 63 characters and neither start nor end with a hyphen, so "a..b", "-a", "a-.b"
// and a trailing dot fail. Colons and slashes fail too, which matters because make() pastes the
// name into both strings.
bool isHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  size_t labelLength = 0;
  char previous = '.';
  for (const char c : name) {
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && !(c == '-' && labelLength > 0)) return false;
      if (++labelLength > 63) return false;
    }
    previous = c;
  }
  return labelLength > 0 && previous != '-';
}

}  // namespace

std::optional<DoHEndpoint> DoHEndpoint::make(const std::string& dohURL,
                                             const std::string& certHost) {
  if (!isHostName(certHost)) return std::nullopt;
  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, dohURL.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  const auto scheme = part(url.get(), CURLUPART_SCHEME);
  const auto host = part(url.get(), CURLUPART_HOST);
  // The flag yields 443 when the URL gives no port; the resolve entry needs one.
  const auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const auto path = part(url.get(), CURLUPART_PATH);
  const auto query = part(url.get(), CURLUPART_QUERY);
  if (!scheme || *scheme != "https" || !host || !port || !path) return std::nullopt;

  std::string address = *host;
  unsigned char buffer[16];
  // curl returns an IPv6 host in its brackets, which inet_pton does not accept; `address` keeps
  // them for the resolve entry.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    if (inet_pton(AF_INET6, address.substr(1, address.size() - 2).c_str(), buffer) != 1)
      return std::nullopt;
  } else if (inet_pton(AF_INET, address.c_str(), buffer) != 1) {
    return std::nullopt;
  }

  DoHEndpoint endpoint;
  endpoint.requestURL = "https://" + certHost + ":" + *port + *path;
  if (query) endpoint.requestURL += "?" + *query;
  endpoint.resolveEntry = certHost + ":" + *port + ":" + address;
  return endpoint;
}

}  // namespace velmora
