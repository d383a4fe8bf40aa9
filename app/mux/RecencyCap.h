#pragma once
// Keys in the order of their last use, under a cap: when a new key needs room, the least
// recently used go first. Reaching the cap starts an episode, reported once; it ends when
// keys that went (not those evicted to make room) have freed a quarter of the cap, so a
// table that hovers at its cap is reported once.
//
// Owner: one table (a UDP relay's flows, the forwarder's). No locks: its owner's queue only.
#include <cstddef>
#include <list>

namespace velmora {

template <class Key>
class RecencyCap {
 public:
  using Position = typename std::list<Key>::iterator;

  explicit RecencyCap(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return keys_.size(); }
  // One more key would go beyond the cap.
  bool full() const { return keys_.size() >= limit_; }
  // The least recently used key; only when not empty.
  const Key& oldest() const { return keys_.front(); }
  Position oldestPosition() { return keys_.begin(); }

  // A new key, the most recently used.
  Position add(Key key) { return keys_.insert(keys_.end(), std::move(key)); }
  void touch(Position position) { keys_.splice(keys_.end(), keys_, position); }
  // A key that went: once a quarter of the cap is free, the episode is over.
  void remove(Position position) {
    keys_.erase(position);
    if (keys_.size() * 4 <= limit_ * 3) reported_ = false;
  }
  // A key that went to make room for another: the episode goes on.
  void evict(Position position) { keys_.erase(position); }

  // True when this is the first time the cap is met in its episode.
  bool reportFull() {
    if (reported_) return false;
    reported_ = true;
    return true;
  }

 private:
  const std::size_t limit_;
  std::list<Key> keys_;
  bool reported_ = false;
};

}  // namespace velmora
