#pragma once
// Replies to identical non-streamed requests, kept for the route store's time to live and
// never longer than an hour. The key covers the request path as well as the body, so one
// body sent to two endpoints gives two entries.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/lru_cache.hpp"

namespace cv::gateway {

inline constexpr size_t kResponseCacheEntries = 2000;
inline constexpr Duration kResponseCacheMaxAge = std::chrono::hours(1);

struct CachedResponse {
  std::string body;
  std::string contentType;  // the upstream's; may be empty
};

// Lower-case hex SHA-256 over the path, a NUL and the body (paths hold no NUL).
std::string cacheKey(std::string_view path, std::string_view body);

class ResponseCache {
 public:
  explicit ResponseCache(Clock& clock = systemClock(), size_t entries = kResponseCacheEntries,
                         Duration maxAge = kResponseCacheMaxAge)
      : lru_(entries, clock), maxAge_(maxAge) {}

  // Shared, so a hit does not copy the body.
  std::shared_ptr<const CachedResponse> get(const std::string& key) {
    auto hit = lru_.get(key);
    return hit ? *hit : nullptr;
  }
  // Kept for `ttl`, cut to the cache's maximum age; a ttl that is not positive keeps nothing.
  void put(const std::string& key, CachedResponse response, Duration ttl) {
    if (ttl <= Duration::zero()) return;
    lru_.put(key, std::make_shared<const CachedResponse>(std::move(response)), std::min(ttl, maxAge_));
  }
  size_t size() { return lru_.size(); }

 private:
  LruCache<std::string, std::shared_ptr<const CachedResponse>> lru_;
  Duration maxAge_;
};

}  // namespace cv::gateway
