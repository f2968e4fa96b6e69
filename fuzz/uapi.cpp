// WireGuard's "get" replies and errno lines.
#include "fuzz/fuzz_check.hpp"
#include "platform/wireguard_uapi.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = cv::fuzz::asText(data, size);
  // parseUapiGet hands back a state rather than a result that can fail, so the check covers
  // whatever peers came out, even from broken text.
  auto state = cv::platform::parseUapiGet(text);
  for (const auto& peer : state.peers) cv::fuzz::require(peer.keepalive >= 0, "keepalive is not negative");
  (void)cv::platform::parseUapiErrno(text);
  return 0;
}
