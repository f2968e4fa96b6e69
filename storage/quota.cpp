/*
 * Picks a node's storage quota and refuses blobs that would pass it or cut into the free-space
 * floor.
 */
#include "storage/quota.hpp"

#include <algorithm>

namespace cv::storage {

int64_t effectiveQuota(int64_t maxBytes, std::optional<int64_t> freeBytes) {
  if (maxBytes != 0) return maxBytes;
  if (!freeBytes) return kQuotaWhenSpaceUnknown;
  // 300 GiB free gives 150; 2 TiB free gives 500.
  return std::min(*freeBytes / 2, kMaxDefaultQuota);
}

std::string refuseUpload(int64_t size, int64_t usedBytes, int64_t quota, std::optional<int64_t> freeBytes) {
  if (quota > 0 && usedBytes + size > quota) return kQuotaExceeded;
  if (freeBytes && *freeBytes - size < kFreeSpaceFloor) return kDiskFull;
  return {};
}

}  // namespace cv::storage
