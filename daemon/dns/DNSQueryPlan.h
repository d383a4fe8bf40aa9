#pragma once
// What the DNS proxy does with one query of 12 bytes or more: answer it at once
// (filtered type, live cache entry) or forward it upstream. No I/O; the proxy's
// queue calls it with the proxy's own state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/dns/DNSAnswerCache.h"

namespace velmora::dns {

// Send these bytes back to the client now.
struct ReplyNow {
  std::string bytes;
};

// Send the query upstream; `tag` names it in log lines; a reply may be cached under
// `cacheKey` when it is set.
struct ForwardQuery {
  std::string tag;
  std::optional<std::string> cacheKey;
};

using QueryPlan = std::variant<ReplyNow, ForwardQuery>;

// `seq` is the query's number for its log tag (counted by the caller).
QueryPlan planQuery(std::string_view query, int64_t seq, const std::set<uint16_t>& filteredTypes,
                    const DNSAnswerCache& cache, DNSAnswerCache::TimePoint now);

}  // namespace velmora::dns
