#include "storage/quota.hpp"

#include <algorithm>

namespace cv::storage {

int64_t effectiveQuota(int64_t maxBytes, std::optional<int64_t> freeBytes) {
  if (maxBytes != 0) return maxBytes;
  if (!freeBytes) return kQuotaWhenSpaceUnknown;
  return std::min(*freeBytes / 2, kMaxDefaultQuota);
}

std::string refuseUpload(int64_t size, int64_t usedBytes, int64_t quota, std::optional<int64_t> freeBytes) {
  if (quota > 0 && usedBytes + size > quota) return kQuotaExceeded;
  if (freeBytes && *freeBytes - size < kFreeSpaceFloor) return kDiskFull;
  return {};
}

Allowance allowance(int64_t usedBytes, int64_t quota, std::optional<int64_t> freeBytes) {
  Allowance a;
  if (quota > 0) a = {std::max<int64_t>(0, quota - usedBytes), kQuotaExceeded};
  if (freeBytes) {
    int64_t room = std::max<int64_t>(0, *freeBytes - kFreeSpaceFloor);
    if (a.bytes < 0 || room < a.bytes) a = {room, kDiskFull};
  }
  return a;
}

}  // namespace cv::storage
