// The control channel: a connection's bytes, arriving in pieces of changing size, split into
// request lines as the service does, each line parsed and answered.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/json.hpp"
#include "fuzz/fuzz_check.hpp"
#include "service/control_protocol.hpp"

namespace {

void answer(const std::string& line) {
  using namespace cv;
  fuzz::require(line.size() <= service::kMaxRequestLine && line.find('\n') == std::string::npos,
                "a request line is short and whole");
  auto msg = service::parseClientMsg(line);
  if (!msg) return;
  // Copies client text into the reply's string fields, so quotes and line ends from a request test
  // the escaping.
  std::string reply = service::encodeServerMsg(
      {.ok = true, .meshIp = msg->publicIp, .error = msg->cmd + msg->token, .meshStatusReason = msg->controlUrl});
  auto parsed = parseJson(reply);
  fuzz::require(parsed && parsed->is_object(), "a reply is one JSON object");
  fuzz::require(reply.find('\n') == std::string::npos, "a reply holds no line end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cv::service::RequestLines;
  std::string_view input = cv::fuzz::asText(data, size);
  RequestLines lines;
  size_t piece = 1;
  for (size_t pos = 0; pos < input.size();) {
    size_t n = std::min(piece, input.size() - pos);
    lines.append(input.substr(pos, n));
    pos += n;
    // Sizes run 1, 6, 31, 156, 781, 3906, 3135 and stay within 1..4099, so lines get cut at many
    // different places.
    piece = piece * 5 % 4099 + 1;
    std::string line;
    RequestLines::Next got;
    while ((got = lines.next(line)) == RequestLines::Next::Line) answer(line);
    // A line that is too long ends the connection, so last() is not asked for the rest.
    if (got == RequestLines::Next::TooLong) return 0;
  }
  // Bytes after the final line end can still form a request when the connection closes.
  if (auto rest = lines.last()) answer(*rest);
  return 0;
}
