#pragma once
// A reader that hands out its data in pieces of at most `piece` bytes, so that parsers and
// copiers meet every split of the stream, and fails once `failAfter` bytes went out.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "net/http.hpp"

namespace cv::testing {

class PieceReader final : public net::Reader {
 public:
  PieceReader(std::string data, size_t piece, size_t failAfter = SIZE_MAX)
      : data_(std::move(data)), piece_(piece), failAfter_(failAfter) {}
  Result<size_t> read(char* buf, size_t cap) override {
    if (pos_ >= failAfter_) return fail("connection reset");
    size_t n = std::min({cap, piece_, data_.size() - pos_, failAfter_ - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t failAfter_;
  size_t pos_ = 0;
};

}  // namespace cv::testing
