#pragma once
// Streaming multipart/form-data: a reader that hands out one part at a time, its body
// read piece by piece (so a file part can go straight to disk), and a writer that streams
// fields and one file without holding the file in memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "net/http.hpp"

namespace cv::storage {

// True when the media type of a Content-Type is multipart/form-data (the only form taken).
bool isFormData(std::string_view contentType);
// The boundary parameter of a "multipart/form-data" Content-Type.
Result<std::string> multipartBoundary(std::string_view contentType);

struct FormPart {
  std::string name;      // form field name from Content-Disposition
  std::string filename;  // empty for plain fields
  net::Headers headers;
};

class MultipartReader final : public net::Reader {
 public:
  MultipartReader(net::Reader& body, std::string boundary);

  // Skips what is left of the current part and gives the next one's headers;
  // nullopt after the closing boundary.
  Result<std::optional<FormPart>> nextPart();
  // Bytes of the current part; 0 at its end.
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  enum class State { BeforeFirst, InPart, AfterPart, Done };
  // Reads more of the body into the buffer; false at its end.
  Result<bool> fill();
  Result<std::optional<FormPart>> readHeaders();
  // Whether the delimiter candidate at `at` is followed by "--" or a line end:
  // 1 yes, 0 no, -1 not enough bytes yet.
  int matchAfter(size_t at) const;
  // The first real delimiter at or after the read position (npos when none) and its match.
  std::pair<size_t, int> findDelimiter() const;

  net::Reader& body_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  State state_ = State::BeforeFirst;
};

// A form of text fields followed by one file part, as a stream of known length.
class MultipartWriter final : public net::Reader {
 public:
  MultipartWriter(std::vector<std::pair<std::string, std::string>> fields, std::string fileField,
                  std::string fileName, net::Reader& file, int64_t fileSize);
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }
  int64_t length() const { return int64_t(head_.size()) + fileSize_ + int64_t(tail_.size()); }
  Result<size_t> read(char* buf, size_t cap) override;

 private:
  std::string boundary_;
  std::string head_;
  std::string tail_;
  net::Reader& file_;
  int64_t fileSize_;
  int64_t fileRead_ = 0;
  size_t headPos_ = 0;
  size_t tailPos_ = 0;
};

}  // namespace cv::storage
