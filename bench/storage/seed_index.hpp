#pragma once
// Fills a storage root's index with made-up rows quickly, for benchmarks that need a large
// index: one write transaction, the running totals recounted from the rows before it
// commits, so that they agree with what was seeded.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace cv::bench {

// Adds `rows` present rows of `rowBytes` each (hashes that no real content has) to the
// index at `root`, creating it when needed.
Status seedIndex(const std::string& root, int64_t rows, int64_t rowBytes);

}  // namespace cv::bench
