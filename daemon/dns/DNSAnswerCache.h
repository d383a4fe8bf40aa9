#pragma once
// The DNS proxy's answer cache: every answer lives exactly `ttl`, whatever its
// records say; at `capacity` entries the next store empties the map first.
// Not locked: its owner (DNSProxy) touches it on its own queue only.
#include <chrono>
#include <string>
#include <unordered_map>

namespace velmora {

class DNSAnswerCache {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // One cached answer: a complete DNS response as the upstream sent it.
  struct CacheEntry {
    std::string answer;
    TimePoint expiry;
  };

  static constexpr std::chrono::seconds ttl{60};
  static constexpr size_t capacity = 4096;

  // The answer if the key is present and expires strictly after `now`. Expired
  // entries stay until overwritten or until the map is emptied.
  const std::string* cachedAnswer(const std::string& key, TimePoint now) const;

  // Stores the answer until now + ttl, emptying the whole map first when full.
  void storeAnswer(const std::string& key, std::string answer, TimePoint now);

  size_t size() const { return entries_.size(); }

 private:
  std::unordered_map<std::string, CacheEntry> entries_;
};

}  // namespace velmora
