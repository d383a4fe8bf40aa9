#include "daemon/dns/DNSQueryPlan.h"

#include "daemon/dns/DNSMessage.h"

namespace velmora::dns {

QueryPlan planQuery(std::string_view query, int64_t seq, const std::set<uint16_t>& filteredTypes,
                    const DNSAnswerCache& cache, DNSAnswerCache::TimePoint now) {
  const Question q = parseQuestion(query);
  if (q.name && filteredTypes.count(q.type)) {
    // A query that cannot be answered empty (not exactly one question, a cut
    // question) goes on like any other.
    if (std::optional<std::string> empty = makeEmptyAnswer(query))
      return ReplyNow{std::move(*empty)};
  }

  std::optional<std::string> key;
  if (isCacheable(q)) {
    key = cacheKey(*q.name, q.type);
    if (const std::string* cached = cache.cachedAnswer(*key, now)) {
      std::string reply = *cached;
      rewriteTransactionID(reply, query);
      return ReplyNow{std::move(reply)};
    }
  }
  // Built by appending: chains of operator+ trip a false -Wrestrict in g++ 12.
  std::string tag = "#";
  tag += std::to_string(seq);
  tag += ' ';
  tag += q.name ? *q.name : std::string("?");
  tag += ' ';
  tag += typeName(q.name ? q.type : 0);
  return ForwardQuery{std::move(tag), std::move(key)};
}

}  // namespace velmora::dns
