#pragma once
// The byte range of a "Range: bytes=..." header against a file of known size, with the
// usual content-server answers: no header or another unit gives the whole file; a
// malformed range (end before start, a number that is not one or overflows) or one that
// lies wholly past the end is unsatisfiable (416); several ranges give the whole file
// (200) as long as one of them is satisfiable, never a multipart reply.
#include <cstdint>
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

RangeResult parseRange(std::string_view header, int64_t size);

}  // namespace cv::storage
