// "Range" headers: the first eight bytes give the file size, the rest is the header.
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "storage/byte_range.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cv::storage;
  if (size < 8) return 0;
  uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Halving keeps the size non-negative: a raw value of 2^64 - 1 becomes 2^63 - 1, the largest
  // int64_t, and 1 becomes 0.
  const int64_t fileSize = static_cast<int64_t>(raw >> 1);
  RangeResult r = parseRange(cv::fuzz::asText(data + 8, size - 8), fileSize);
  if (r.kind == RangeKind::Partial) {
    cv::fuzz::require(r.range.start >= 0 && r.range.length > 0, "a partial range is not empty");
    // Subtracts start from the size because adding start and length could overflow for a huge
    // file.
    cv::fuzz::require(r.range.start < fileSize && r.range.length <= fileSize - r.range.start,
                      "a partial range lies inside the file");
  }
  if (r.kind == RangeKind::Whole)
    cv::fuzz::require(r.range.start == 0 && r.range.length == fileSize, "whole means the whole file");
  return 0;
}
