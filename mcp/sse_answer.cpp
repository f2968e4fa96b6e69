#include "mcp/sse_answer.hpp"

#include <optional>

namespace cv::mcp {
namespace {

// Lines of a stream, ending with LF (a CR before it dropped); the last may lack its end.
class LineSource {
 public:
  LineSource(net::Reader& r, size_t maxLine) : r_(r), maxLine_(maxLine) {}

  // The next line, or nullopt at the end (or when a line grows past the limit).
  std::optional<std::string> next() {
    for (;;) {
      auto lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        std::string line = buf_.substr(pos_, lf - pos_);
        pos_ = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > maxLine_) return std::nullopt;
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[16384];
      auto n = r_.read(chunk, sizeof chunk);
      if (!n || *n == 0) {
        if (ended_ || buf_.empty()) return std::nullopt;
        ended_ = true;
        std::string last = std::move(buf_);
        buf_.clear();
        return last;
      }
      buf_.append(chunk, *n);
    }
  }

 private:
  net::Reader& r_;
  size_t maxLine_;
  std::string buf_;
  size_t pos_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<Message> readSseAnswer(net::Reader& body, const std::string& requestId, size_t maxLine) {
  LineSource lines(body, maxLine);
  std::optional<Message> fallback;
  std::string data;
  // True when the event's message is the answer.
  auto dispatch = [&]() -> bool {
    if (data.empty()) return false;
    auto msg = parseMessage(data);
    data.clear();
    if (!msg || msg->id.empty()) return false;
    if (!requestId.empty() && msg->id == requestId) {
      fallback = std::move(*msg);
      return true;
    }
    if (!fallback) fallback = std::move(*msg);
    return false;
  };
  bool matched = false;
  while (!matched) {
    auto line = lines.next();
    if (!line) {
      matched = dispatch();
      break;
    }
    if (line->empty()) {
      matched = dispatch();
    } else if (line->starts_with("data:")) {
      std::string_view rest = std::string_view(*line).substr(5);
      if (rest.starts_with(' ')) rest.remove_prefix(1);
      if (data.size() + rest.size() > maxLine) break;
      data.append(rest);
    }
  }
  if (fallback) return std::move(*fallback);
  return fail("mcp upstream: no response in SSE stream");
}

}  // namespace cv::mcp
