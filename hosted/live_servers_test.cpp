/*
 * Checks that an entry is found while the listing that owns it lives, across a move and across
 * overlapping publishes of one name.
 */
#include "hosted/live_servers.hpp"

#include <gtest/gtest.h>

namespace cv::hosted {
namespace {

TEST(LiveServers, ListsAServerOnlyWhileItsListingLives) {
  LiveServers live;
  EXPECT_FALSE(live.find(kLiveMcpGateway));
  {
    auto listing = live.publish(kLiveMcpGateway, {41234, "ab"});
    auto found = live.find(kLiveMcpGateway);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, 41234);
    EXPECT_EQ(found->fingerprint, "ab");
    EXPECT_FALSE(live.find(kLiveA2AGateway));
    LiveServers::Listing moved = std::move(listing);  // the moved-from one must not remove it
  }
  EXPECT_FALSE(live.find(kLiveMcpGateway));
}

TEST(LiveServers, AnOldRunEndingLateLeavesTheNewRunListed) {
  LiveServers live;
  auto oldRun = std::make_unique<LiveServers::Listing>(live.publish(kLiveA2AGateway, {1, "old"}));
  auto newRun = live.publish(kLiveA2AGateway, {2, "new"});
  // The old listing carries serial 1 while the entry now carries 2, so its release finds the name
  // but erases nothing.
  oldRun.reset();
  auto found = live.find(kLiveA2AGateway);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->port, 2);
  EXPECT_EQ(found->fingerprint, "new");
  // Move assignment releases the current listing before taking over the empty one, which removes
  // the entry.
  newRun = LiveServers::Listing{};
  EXPECT_FALSE(live.find(kLiveA2AGateway));
}

}  // namespace
}  // namespace cv::hosted
