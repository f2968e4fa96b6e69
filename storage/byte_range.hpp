#pragma once
// The single byte range of a "Range: bytes=..." header against a file of known size.
#include <cstdint>
#include <optional>
#include <string_view>

namespace cv::storage {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeKind { Whole, Partial, Unsatisfiable };

struct RangeResult {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;
};

// No header, a malformed one or several ranges: the whole file.
RangeResult parseRange(std::string_view header, int64_t size);

}  // namespace cv::storage
