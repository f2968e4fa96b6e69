// Absolute URLs: parsed, printed and parsed again.
#include "fuzz/fuzz_check.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cv::net::Url;
  auto u = Url::parse(cv::fuzz::asText(data, size));
  if (!u) return 0;
  (void)u->hostPort();
  (void)u->hostHeader();
  (void)u->requestTarget();
  auto again = Url::parse(u->toString());
  // The input itself may be refused, but a printed URL may not. The prints are compared with each
  // other, since the first parse may normalize the input.
  cv::fuzz::require(again.has_value(), "a printed URL parses again");
  cv::fuzz::require(again->toString() == u->toString(), "printing is stable");
  return 0;
}
