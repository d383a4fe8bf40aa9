#include <gtest/gtest.h>

#include "daemon/dns/DoHEndpoint.h"

using namespace velmora;

namespace {

struct EndpointCase {
  const char* label;
  std::string url;
  std::string certHost;
  std::optional<DoHEndpoint> want;
};
void PrintTo(const EndpointCase& c, std::ostream* os) {
  *os << c.label;
}

class DoHEndpointMake : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(DoHEndpointMake, PinsTheCertificateNameToTheAddress) {
  const auto got = DoHEndpoint::make(GetParam().url, GetParam().certHost);
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (!got) return;
  EXPECT_EQ(got->requestURL, GetParam().want->requestURL);
  EXPECT_EQ(got->resolveEntry, GetParam().want->resolveEntry);
}

const EndpointCase endpointCases[] = {
    {"ipv4_default_port", "https://192.0.2.1/dns-query", "doh.test",
     DoHEndpoint{"https://doh.test:443/dns-query", "doh.test:443:192.0.2.1"}},
    {"explicit_port_and_query", "https://192.0.2.1:8443/dns-query?ct=1", "doh.test",
     DoHEndpoint{"https://doh.test:8443/dns-query?ct=1", "doh.test:8443:192.0.2.1"}},
    {"ipv6_literal", "https://[2001:db8::1]/dns-query", "doh.test",
     DoHEndpoint{"https://doh.test:443/dns-query", "doh.test:443:[2001:db8::1]"}},
    {"no_path", "https://192.0.2.1", "doh.test",
     DoHEndpoint{"https://doh.test:443/", "doh.test:443:192.0.2.1"}},
    {"credentials_not_carried", "https://user:secret@192.0.2.1/dns-query", "doh.test",
     DoHEndpoint{"https://doh.test:443/dns-query", "doh.test:443:192.0.2.1"}},
    {"plain_http", "http://192.0.2.1/dns-query", "doh.test", std::nullopt},
    {"host_name_would_need_a_lookup", "https://dns.example/dns-query", "doh.test", std::nullopt},
    {"not_a_url", "not a url", "doh.test", std::nullopt},
    {"empty_url", "", "doh.test", std::nullopt},
    {"cert_host_empty", "https://192.0.2.1/dns-query", "", std::nullopt},
    {"cert_host_with_path", "https://192.0.2.1/dns-query", "doh.test/x", std::nullopt},
    {"cert_host_with_port", "https://192.0.2.1/dns-query", "doh.test:1", std::nullopt},
    {"cert_host_with_resolve_separator", "https://192.0.2.1/dns-query", "a,b.test", std::nullopt},
    {"cert_host_empty_label", "https://192.0.2.1/dns-query", "doh..test", std::nullopt},
    {"cert_host_leading_hyphen", "https://192.0.2.1/dns-query", "-doh.test", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Cases, DoHEndpointMake, ::testing::ValuesIn(endpointCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
