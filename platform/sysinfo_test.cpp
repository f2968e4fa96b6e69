/*
 * Checks the process-wide SysInfo against the real machine: space under /tmp, an error that names
 * a missing path, and the limits each listed volume keeps.
 */
#include <gtest/gtest.h>

#include "platform/sysinfo.hpp"

namespace cv::platform {
namespace {

TEST(LinuxSysInfo, FreeSpaceOfAPathAndTheVolumeThatHoldsIt) {
  auto free = systemInfo().freeDiskBytes("/tmp");
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_GT(*free, 0);

  auto missing = systemInfo().freeDiskBytes("/no/such/dir/here");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("/no/such/dir/here"), std::string::npos);

  auto vols = systemInfo().volumes();
  ASSERT_TRUE(vols) << vols.error().message();
  // The checks hold for each volume, so a machine that lists none passes too.
  for (const auto& v : *vols) {
    EXPECT_GE(v.totalBytes, kMinVolumeBytes) << v.path;
    EXPECT_LE(v.freeBytes, v.totalBytes) << v.path;
    EXPECT_FALSE(v.fsType.empty()) << v.path;
    EXPECT_EQ(v.path.front(), '/');
  }
}

}  // namespace
}  // namespace cv::platform
