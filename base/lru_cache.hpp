#pragma once
// A fixed-capacity LRU cache whose entries also expire after their own time to live.
// Safe for concurrent use: one mutex guards the list and the index.
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/clock.hpp"

namespace cv {

template <class K, class V>
class LruCache {
 public:
  explicit LruCache(size_t capacity, Clock& clock = systemClock()) : capacity_(capacity), clock_(clock) {}

  // Stores or replaces; a ttl of zero means the entry never expires.
  void put(const K& key, V value, Duration ttl = Duration::zero()) {
    std::lock_guard lock(mu_);
    if (capacity_ == 0) return;
    std::optional<TimePoint> expiry;
    if (ttl > Duration::zero()) expiry = clock_.now() + std::chrono::duration_cast<TimePoint::duration>(ttl);
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->expiry = expiry;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.push_front(Entry{key, std::move(value), expiry});
    index_[key] = order_.begin();
    while (order_.size() > capacity_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
  }

  // The value if present and not expired; an expired entry is removed.
  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (it->second->expiry && clock_.now() >= *it->second->expiry) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return it->second->value;
  }

  bool remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    order_.erase(it->second);
    index_.erase(it);
    return true;
  }

  size_t size() {
    std::lock_guard lock(mu_);
    return order_.size();
  }

 private:
  struct Entry {
    K key;
    V value;
    std::optional<TimePoint> expiry;
  };
  std::mutex mu_;  // guards order_ and index_
  size_t capacity_;
  Clock& clock_;
  std::list<Entry> order_;
  std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace cv
