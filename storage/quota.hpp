#pragma once
// How much a node may store: the quota (explicit, or half the free space within bounds)
// and a floor of free space that uploads and pulls must leave on the volume.
#include <cstdint>
#include <optional>
#include <string>

namespace cv::storage {

inline constexpr int64_t kGiB = int64_t(1) << 30;
inline constexpr int64_t kMaxDefaultQuota = 500 * kGiB;
inline constexpr int64_t kQuotaWhenSpaceUnknown = 50 * kGiB;
inline constexpr int64_t kFreeSpaceFloor = 10 * kGiB;

inline constexpr const char* kQuotaExceeded = "quota exceeded";
inline constexpr const char* kDiskFull = "disk full";

// `freeBytes` is empty when the free space cannot be read.
int64_t effectiveQuota(int64_t maxBytes, std::optional<int64_t> freeBytes);

// The refusal for a blob of `size` bytes ("quota exceeded", "disk full"), or "" to accept.
std::string refuseUpload(int64_t size, int64_t usedBytes, int64_t quota, std::optional<int64_t> freeBytes);

}  // namespace cv::storage
