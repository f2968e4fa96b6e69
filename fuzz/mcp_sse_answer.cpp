// An MCP server's event-stream answer, read in pieces whose sizes the first byte picks,
// with a small line limit so that the limit is met often.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "mcp/sse_answer.hpp"

namespace {

class PieceSource final : public cv::net::Reader {
 public:
  PieceSource(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  cv::Result<size_t> read(char* buf, size_t cap) override {
    size_t n = std::min({cap, piece_, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  PieceSource source(cv::fuzz::asText(data + 1, size - 1), size_t(data[0] % 64) + 1);
  auto answer = cv::mcp::readSseAnswer(source, "1", 1024);
  if (answer) cv::fuzz::require(!answer->id.empty(), "an answer has an id");
  return 0;
}
