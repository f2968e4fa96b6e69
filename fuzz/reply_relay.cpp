// An upstream's reply as the forwarding proxy passes it on, fed in pieces of changing size,
// then the upstream's end. The first byte picks a HEAD request or not.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "net/reply_relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text = cv::fuzz::asText(data + 1, size - 1);
  constexpr size_t kHeaderLimit = 1 << 14;
  cv::net::ReplyRelay relay(data[0] & 1, kHeaderLimit);
  std::string in, out;
  size_t piece = 5;
  bool failed = false;
  for (size_t pos = 0; pos < text.size() && !failed && !relay.done(); pos += piece, piece = piece * 3 % 1021 + 1) {
    in.append(text.substr(pos, piece));
    failed = !relay.feed(in, out, [] { return true; });
    cv::fuzz::require(failed || in.size() <= kHeaderLimit + 1021, "what the relay holds back stays within a head");
  }
  if (!failed && !relay.done()) failed = !relay.end(out);
  cv::fuzz::require(!relay.headSent() || out.starts_with("HTTP/1.1 "), "the client's bytes start with a status line");
  cv::fuzz::require(!relay.done() || relay.headSent(), "a finished reply has had its head");
  return 0;
}
