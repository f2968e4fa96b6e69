// The interface table from getifaddrs: flags and prefix lengths as the LAN-address walk
// needs them.
#include "platform/linux/interfaces_linux.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace cv::platform {
namespace {

TEST(ListInterfaces, LoopbackIsFlaggedAndEveryAddressHasItsPrefix) {
  auto table = listInterfaces();
  auto lo = std::find_if(table.begin(), table.end(), [](const InterfaceInfo& i) { return i.name == "lo"; });
  ASSERT_NE(lo, table.end());
  EXPECT_TRUE(lo->loopback);
  EXPECT_FALSE(lo->pointToPoint);
  auto at = std::find(lo->ipv4.begin(), lo->ipv4.end(), "127.0.0.1");
  ASSERT_NE(at, lo->ipv4.end());
  ASSERT_EQ(lo->ipv4PrefixBits.size(), lo->ipv4.size());
  EXPECT_EQ(lo->ipv4PrefixBits[size_t(at - lo->ipv4.begin())], 8);
  for (const auto& i : table) EXPECT_EQ(i.ipv4PrefixBits.size(), i.ipv4.size()) << i.name;
}

}  // namespace
}  // namespace cv::platform
