/*
 * Keeps answers in a hash map, judging expiry by the time the caller passes in.
 */
#include "daemon/dns/DNSAnswerCache.h"

namespace velmora {

const std::string* DNSAnswerCache::cachedAnswer(const std::string& key, TimePoint now) const {
  const auto it = entries_.find(key);
  if (it == entries_.end() || !(it->second.expiry > now)) return nullptr;
  // Points into the map, so a later storeAnswer may invalidate it.
  return &it->second.answer;
}

void DNSAnswerCache::storeAnswer(const std::string& key, std::string answer, TimePoint now) {
  if (entries_.size() >= capacity) entries_.clear();
  entries_.insert_or_assign(key, CacheEntry{std::move(answer), now + ttl});
}

}  // namespace velmora
