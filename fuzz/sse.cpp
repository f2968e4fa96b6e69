// A server-sent event stream read to its end, in pieces whose sizes the input's first byte
// picks, with a small event limit so that the limit is met often.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_check.hpp"
#include "net/sse.hpp"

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
  using namespace cv::net;
  if (size == 0) return 0;
  constexpr size_t kLimit = 4096;
  PieceSource source(cv::fuzz::asText(data + 1, size - 1), size_t(data[0] % 64) + 1);
  SseReader reader(source, kLimit);
  for (;;) {
    auto ev = reader.next();
    if (!ev || !*ev) return 0;
    const SseEvent& e = **ev;
    cv::fuzz::require(e.data.size() + e.event.size() <= kLimit, "an event stays within the limit");
    cv::fuzz::require(e.event.find_first_of("\r\n") == std::string::npos, "the type is one line");
    cv::fuzz::require(e.id.find_first_of("\r\n") == std::string::npos && e.id.find('\0') == std::string::npos,
                      "the id is one line without NUL");
    cv::fuzz::require(e.data.find('\r') == std::string::npos, "data lines are joined with LF only");
    // What a writer makes of the event reads back as the same event.
    auto text = formatSseEvent({.event = e.event, .id = e.id, .data = e.data, .retry = e.retry});
    cv::fuzz::require(text.has_value(), "a read event can be written");
    PieceSource again(*text, 7);
    SseReader reread(again, kLimit * 2);
    auto back = reread.next();
    cv::fuzz::require(back && *back && (*back)->data == e.data && (*back)->event == e.event && (*back)->id == e.id,
                      "a written event reads back the same");
  }
}
