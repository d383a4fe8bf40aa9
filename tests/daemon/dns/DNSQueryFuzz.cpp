// Fuzzes what the DNS proxy does with a received datagram: question parsing, the
// empty answer, the cache key and the cached-answer path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/dns/DNSAnswerCache.h"
#include "daemon/dns/DNSMessage.h"
#include "daemon/dns/DNSQueryPlan.h"

using namespace velmora;

namespace {
void require(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const dns::Question question = dns::parseQuestion(query);
  if (question.name) require(!question.name->empty());

  if (const auto empty = dns::makeEmptyAnswer(query)) {
    require(empty->size() >= 17 && empty->size() <= query.size());
    require(empty->compare(0, 2, query.substr(0, 2)) == 0);
    require((static_cast<unsigned char>((*empty)[2]) & 0x80) && (*empty)[3] == '\x80');
  }

  if (size < dns::headerBytes) return 0;
  static DNSAnswerCache cache;
  const DNSAnswerCache::TimePoint now{};
  const std::set<uint16_t> filtered = {28, 64, 65};
  dns::QueryPlan plan = dns::planQuery(query, 1, filtered, cache, now);
  if (auto* forward = std::get_if<dns::ForwardQuery>(&plan)) {
    require(forward->tag.rfind("#1 ", 0) == 0);
    if (!forward->cacheKey) return 0;
    require(dns::isCacheable(question));
    // Once stored, the same question is answered from the cache with its own ID.
    cache.storeAnswer(*forward->cacheKey, std::string("\xFF\xFF\x81\x80\0\x01\0\0\0\0\0\0", 12),
                      now);
    plan = dns::planQuery(query, 2, filtered, cache, now);
    const auto* reply = std::get_if<dns::ReplyNow>(&plan);
    require(reply && reply->bytes.size() == 12 &&
            reply->bytes.compare(0, 2, query.substr(0, 2)) == 0);
  }
  return 0;
}
