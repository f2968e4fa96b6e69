/*
 * Exercises eviction, expiry and locking of the cache. The first two tests pass in a manual clock,
 * so entries age only when the test advances it; the last one uses the default clock and real
 * threads.
 */
#include "base/lru_cache.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.hpp"

namespace cv {
namespace {

TEST(LruCache, EvictsLeastRecentlyUsed) {
  ManualClock clock;
  LruCache<std::string, int> cache(2, clock);
  cache.put("a", 1);
  cache.put("b", 2);
  EXPECT_EQ(cache.get("a"), 1);  // "a" is now the most recent
  // A third key exceeds the capacity of 2. Reading "a" moved it ahead of "b", so "b" is dropped
  // although it was stored later.
  cache.put("c", 3);
  EXPECT_FALSE(cache.get("b"));
  EXPECT_EQ(cache.get("a"), 1);
  EXPECT_EQ(cache.get("c"), 3);
}

TEST(LruCache, EntriesExpireOnTheirOwnTtl) {
  ManualClock clock;
  LruCache<std::string, int> cache(10, clock);
  cache.put("short", 1, 10s);
  cache.put("long", 2, 60s);
  cache.put("forever", 3);
  // Lands exactly on the expiry of "short": an entry is already gone at that instant, not just
  // after it.
  clock.advance(10s);
  EXPECT_FALSE(cache.get("short"));
  EXPECT_EQ(cache.get("long"), 2);
  clock.advance(1h);
  EXPECT_FALSE(cache.get("long"));
  EXPECT_EQ(cache.get("forever"), 3);
  // Expired entries leave the cache when get() meets them, so the count is 1 only because both
  // were read above.
  EXPECT_EQ(cache.size(), 1u);
  cache.put("forever", 4, 5s);  // replacing also replaces the expiry
  clock.advance(5s);
  EXPECT_FALSE(cache.get("forever"));
}

TEST(LruCache, SafeUnderConcurrentUse) {
  LruCache<int, int> cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; i++) {
        // Keys range over 128 values, twice the capacity, so the threads keep evicting while they
        // share keys.
        cache.put((i * 7 + t) % 128, i);
        cache.get(i % 128);
        if (i % 50 == 0) cache.remove(i % 128);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace cv
